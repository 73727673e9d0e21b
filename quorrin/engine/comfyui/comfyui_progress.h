#pragma once

// Live progress of ComfyUI renders over the server's WebSocket ("/ws?clientId=<client id>").
//
// The socket is an addition to the HTTP client, never the source of truth: whether a prompt finished
// and what it wrote still come from its history entry. A socket that cannot connect, drops or goes
// silent costs nothing but the live view: the listener tries again quietly in the background and says
// so once in the log.
//
// Usage, from a worker thread that queues prompts with `client`:
//
//     ComfyUIProgressListener listener(client.base_url(), client.client_id(),
//                                      {.on_event = [&](const ComfyUIEvent &e) { tracker.feed(e); },
//                                       .log = log});
//     listener.wait_connected(std::chrono::seconds(2));   // before queueing, so no message is missed
//     const QString id = client.submit_prompt(prompt);
//     client.wait_for_history(id, timeout, cancel, log, listener.watch(id));
//
// on_event is called on the listener's own thread, in the order the server sent the messages.

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace quorrin {

// One message of the progress socket, reduced to what a run shows.
struct ComfyUIEvent {
    enum class Kind {
        Other,           // a message type this reader does not use
        Status,          // queue_remaining
        ExecutionStart,  // prompt_id
        ExecutionCached, // prompt_id, nodes
        Executing,       // prompt_id, node (empty: the prompt is done and its history entry written)
        Progress,        // prompt_id (may be empty on older servers), node, value, max
        Executed,        // prompt_id, node
        Success,         // prompt_id
        Error,           // prompt_id, error_text
        Interrupted,     // prompt_id
        Preview,         // image (ComfyUI's preview frames name no prompt)
    };
    Kind kind = Kind::Other;
    QString prompt_id;
    QString node;
    QStringList nodes;
    int value = 0;
    int max = 0;
    int queue_remaining = -1;
    QString error_text;   // "ComfyUI reported a render error: node <id> (<type>): <exception>" (Error only)
    QByteArray image;     // the encoded preview (Preview only)
    QString image_format; // "JPEG" or "PNG"
};

// A text message: {"type": ..., "data": {...}}. Anything unreadable is Kind::Other.
ComfyUIEvent parse_comfyui_text_message(const QByteArray &text);
// A binary message: 4-byte big-endian event type, then for type 1 (preview) a 4-byte big-endian image
// type (1 JPEG, 2 PNG) and the image. Anything else is Kind::Other.
ComfyUIEvent parse_comfyui_binary_message(const QByteArray &data);

// "ws://host:port[/prefix]/ws?clientId=<id>" for "http://host:port[/prefix]" ("wss" for "https").
QString comfyui_socket_url(const QString &base_url, const QString &client_id);

// How far one prompt's render has come, from its messages. Pure; fed by one thread at a time.
//
// The share moves with the nodes ComfyUI executes and, inside a node that reports steps, with those
// steps. Sampler nodes do nearly all the work of an image-to-video render, so when the prompt has them
// they carry 90 % of the share; otherwise each node counts alike. The share never goes back and stays
// below 1 until the prompt is done.
class PromptProgress {
public:
    PromptProgress() = default;
    // The document that was queued (API form, or the editor form a server converts itself).
    PromptProgress(const QString &prompt_id, const ordered_json &prompt);

    const QString &prompt_id() const { return m_prompt_id; }
    // Whether the event belongs to this prompt and changed what is shown.
    bool feed(const ComfyUIEvent &event);

    double share() const { return m_share; }
    bool started() const { return m_started; }
    bool done() const { return m_done; }
    // Title of the node being executed (its type when it has none); empty before the first.
    QString node_label() const;
    // "step 7/20" while the current node reports steps; empty otherwise.
    QString step_text() const;
    int step() const { return m_step; }
    int steps() const { return m_steps; }

private:
    void recompute();

    QString m_prompt_id;
    QHash<QString, QString> m_labels; // node id -> title or type
    QSet<QString> m_samplers;         // node ids of sampler nodes
    QSet<QString> m_finished;         // nodes executed or cached
    QSet<QString> m_finished_samplers;
    QString m_current;
    int m_step = 0;
    int m_steps = 0;
    double m_share = 0;
    bool m_started = false;
    bool m_done = false;
};

struct ComfyUIProgressListenerOptions {
    // Called on the listener's thread for every message of the socket.
    std::function<void(const ComfyUIEvent &)> on_event;
    // One line when the socket cannot be used (the first time only); called on the listener's thread.
    LogFn log;
    std::chrono::milliseconds reconnect_interval{3000};
};

// Where listeners look for the socket module (a path without the platform's suffix, as QLibrary takes
// it). Empty (the default) means "quorrin_progress_socket" beside the executable. For tests; the module
// is loaded once per path, when a listener first connects. Without the module a listener connects
// nothing, says so once in the log, and renders are followed by polling.
void set_progress_socket_module_path(const QString &path);

// Keeps a WebSocket to the server open on a thread of its own (the caller's thread, a job's worker,
// has no event loop) until it is destroyed. Qt runs sockets only while an application object exists:
// without one (command mode) the listener opens nothing, wait_connected returns false at once, and the
// watch only sleeps.
class ComfyUIProgressListener {
public:
    ComfyUIProgressListener(const QString &base_url, const QString &client_id, ComfyUIProgressListenerOptions options);
    ~ComfyUIProgressListener();
    ComfyUIProgressListener(const ComfyUIProgressListener &) = delete;
    ComfyUIProgressListener &operator=(const ComfyUIProgressListener &) = delete;

    // Waits until the first connection attempt has ended (at most `limit`); true when connected.
    bool wait_connected(std::chrono::milliseconds limit) const;
    bool connected() const;

    // For ComfyUIClient::wait_for_history: the socket's execution_error of the prompt, and a sleep that
    // ends early once the socket says the prompt is over (its history entry is then due).
    HistoryWatch watch(const QString &prompt_id) const;

private:
    class Worker;
    std::shared_ptr<Worker> m_worker;
};

} // namespace quorrin
