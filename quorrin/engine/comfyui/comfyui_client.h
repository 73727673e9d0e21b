#pragma once

#include "quorrin/engine/core/clock.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/http.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/platform/detached_process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace quorrin {

inline constexpr auto DEFAULT_COMFYUI_URL = "http://127.0.0.1:8188";

// Every failure the client recognises itself; the message is the one-line text for the user.
class ComfyUIError : public Error {
public:
    using Error::Error;
};

// The server answered a POST with an HTTP error status. The message is "ComfyUI HTTP <code>: <body>";
// status() and body() let a caller tell a refused document from a transport failure.
class ComfyUIHttpError : public ComfyUIError {
public:
    // text is what the message shows: the body, or the reason phrase when the body is empty.
    ComfyUIHttpError(long status, const QByteArray &body, const QString &text);
    long status() const { return m_status; }
    const QByteArray &body() const { return m_body; }
    // The same error with a message of the caller's (a summary of the body).
    static ComfyUIHttpError with_message(long status, const QByteArray &body, const QString &message);

private:
    struct WholeMessage {};
    ComfyUIHttpError(WholeMessage, long status, const QByteArray &body, const QString &message);

    long m_status = 0;
    QByteArray m_body;
};

// The server gave no answer for as long as the client waits for one: every attempt failed to connect,
// was reset, closed without an answer or timed out. The message is "ComfyUI at <url> stopped answering
// (<reason>)." once the server had answered this client before, else "Could not reach ComfyUI at <url>:
// <reason>"; reason() is the last attempt's own error. An HttpTransportError, so callers that tell
// transport failures from refusals keep doing so.
class ComfyUIUnreachable : public HttpTransportError {
public:
    ComfyUIUnreachable(const QString &message, const QString &reason) : HttpTransportError(message), m_reason(reason) {}
    const QString &reason() const { return m_reason; }

private:
    QString m_reason;
};

struct ComfyUIStatus {
    bool reachable = false;
    bool ready = false;
    bool busy = false;
    QString message;
    int queue_remaining = 0;

    // {"reachable", "ready", "busy", "message", "queue_remaining"}
    ordered_json to_json() const;
};

// What a watcher of the prompt (the progress socket) tells a history wait. Either member may be empty.
struct HistoryWatch {
    // The render error the watcher learnt of before the history showed it; empty text: none yet.
    std::function<QString()> failure;
    // Sleeps up to `duration`, returning early once the watcher has news of the prompt's end or `cancel`
    // is set. Empty: the client's clock sleeps the whole poll interval.
    std::function<void(std::chrono::milliseconds duration, const CancelFlag *cancel)> wait;
};

using DetachedStarter = std::function<std::optional<QString>(const platform::DetachedLaunch &)>;

struct ComfyUIClientOptions {
    std::chrono::milliseconds poll_interval{3000}; // readiness and history polls
    PollClock *clock = nullptr;                    // null: default_poll_clock()
    std::chrono::milliseconds status_timeout{3000};
    std::chrono::milliseconds history_request_timeout{10000};
    std::chrono::milliseconds prompt_timeout{30000};
    std::chrono::milliseconds upload_timeout{60000};
    // Starts the starter app; null: platform::start_detached. Returns the reason of a failed start.
    DetachedStarter start_detached;
    // Every request retries failures of the exchange itself (no connection, reset, empty reply, time-out,
    // 502/503/504 from a proxy) with a growing pause, retry_delay_first doubling up to retry_delay_max.
    // It gives up with ComfyUIUnreachable once the server has answered nothing for silence_limit since
    // the first of those failures; a status probe gives up after probe_retry_limit, so that a server that
    // is simply not running is reported within a few seconds.
    std::chrono::milliseconds silence_limit{60000};
    std::chrono::milliseconds probe_retry_limit{3000};
    std::chrono::milliseconds retry_delay_first{100};
    std::chrono::milliseconds retry_delay_max{5000};
};

// The only component that talks to the ComfyUI server. Plain HTTP through core's transport, one connection
// per request, all calls blocking; used by one thread at a time (a job's worker thread or the command-mode
// thread). The waiting loops pass their cancel flag on to each request, so a stop request also ends a
// request in progress.
//
// The server is treated as unreliable: every request goes through one retrying exchange (see
// ComfyUIClientOptions), a render is queued under a prompt id the client chooses so that a retried
// submit never queues it twice, and a server that stops answering ends the wait on it with
// ComfyUIUnreachable after the silence limit instead of being taken for one that still renders.
class ComfyUIClient {
public:
    explicit ComfyUIClient(const QString &base_url = QString::fromLatin1(DEFAULT_COMFYUI_URL),
                           ComfyUIClientOptions options = {});

    // The given URL without surrounding blanks and without trailing "/".
    const QString &base_url() const { return m_base_url; }
    // "client_<microseconds>_<hex>", sent with every queued prompt.
    const QString &client_id() const { return m_client_id; }

    // One queue query. Never fails: an unreachable server yields reachable false and a message
    // "ComfyUI not reachable: <reason>".
    ComfyUIStatus status() const;

    // Polls until the server is reachable with an empty queue. Logs each status message that differs
    // from the one logged before.
    ComfyUIStatus wait_until_ready(double timeout_seconds = 180, const CancelFlag *cancel = nullptr,
                                   const LogFn &log = {}) const;

    // Waits for a reachable server; starts the starter app (detached, never stopped) first when the
    // server cannot be reached.
    ComfyUIStatus start_if_needed(const QString &starter_app, double timeout_seconds = 180,
                                  const CancelFlag *cancel = nullptr, const LogFn &log = {}) const;

    // Queues the workflow unchanged under a fresh prompt id of the client's choosing ("prompt_id" in the
    // request) and returns that id. When the answer is lost, the client asks the history and the queue
    // whether the server has the id before it sends again, so the render is queued once. A stop request
    // ends it (and upload_image) with "Render cancelled.".
    QString submit_prompt(const ordered_json &workflow, const CancelFlag *cancel = nullptr) const;

    // Uploads the file; returns the name under which the server stored it.
    QString upload_image(const QString &image_path, const QString &image_type = QStringLiteral("input"),
                         bool overwrite = true, const CancelFlag *cancel = nullptr) const;

    // Polls the history until the prompt's entry appears; fails when the entry shows an error. A poll the
    // server answers with an error status or a broken document is logged as "Waiting for history:
    // <reason>" and polled again; a server that stops answering ends the wait with ComfyUIUnreachable.
    // A render error reads "ComfyUI reported a render error: node <id> (<type>): <exception>" (see
    // render_error_message), from the entry or, when it comes first, from the watch.
    ordered_json wait_for_history(const QString &prompt_id, double timeout_seconds = 7200,
                                  const CancelFlag *cancel = nullptr, const LogFn &log = {},
                                  const HistoryWatch &watch = {}) const;

    // POST /interrupt {"prompt_id": id}: ends the prompt if it is the one running. Servers that ignore
    // the id end whatever runs, so callers check the queue first (withdraw_prompt does).
    void interrupt(const QString &prompt_id) const;
    // POST /queue {"delete": [ids]}: drops those prompts from the queue; running ones are not touched.
    void delete_queued(const QStringList &prompt_ids) const;
    // Withdraws one of this client's prompts: interrupted when it is running, deleted when it waits in
    // the queue, nothing when the server no longer has it. Returns what was done ("interrupted",
    // "deleted" or empty). Requests time out after the status time-out; failures reach the caller.
    QString withdraw_prompt(const QString &prompt_id) const;

    // GET; an empty answer is an empty object. Every failure is an HttpTransportError: ComfyUIUnreachable
    // when the server does not answer, HttpCancelled once `cancel` is set, else an error status or an
    // answer that is not JSON.
    ordered_json get_json(const QString &path, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                          const CancelFlag *cancel = nullptr) const;

    // POST of a JSON body. An HTTP error status is a ComfyUIHttpError "ComfyUI HTTP <code>: <body>";
    // other failures are HttpTransportError as for get_json. Retried like every request, so only for
    // requests that are safe to send twice.
    ordered_json post_json(const QString &path, const ordered_json &payload,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           const CancelFlag *cancel = nullptr) const;

private:
    struct Request {
        QString path;
        std::chrono::milliseconds timeout{10000};
        const QByteArray *body = nullptr; // null: GET
        QByteArray content_type;
    };
    // What a lost answer's request may have done on the server, asked before it is sent again.
    enum class RetryCheck { Resend, AlreadyDone };

    PollClock &clock() const;
    // status(), with the request given up once `cancel` is set.
    ComfyUIStatus query_status(const CancelFlag *cancel) const;
    // The one way a request reaches the server: sent, and after a failure of the exchange sent again
    // after a pause until the server answers or patience runs out (ComfyUIUnreachable). Any HTTP answer
    // is returned, error statuses included, except 502/503/504, which count as no answer. Before a
    // resend, already_done (when given) is asked; AlreadyDone ends the request with no answer (nullopt).
    // on_failure (when given) hears the reason of every failed attempt that is tried again.
    std::optional<HttpResponse> exchange(const Request &request, const CancelFlag *cancel, bool probe,
                                         const std::function<RetryCheck()> &already_done = {},
                                         const LogFn &on_failure = {}) const;
    // A withdrawal's request (GET without payload, else POST of payload): it runs while the user waits
    // for a stop, so a server that does not answer gets the probe's patience, not the silence limit.
    ordered_json withdrawal_request(const QString &path, const ordered_json *payload) const;
    // Whether the server holds the prompt in its history or queue (one attempt each; failures throw).
    RetryCheck prompt_known(const QString &prompt_id, const CancelFlag *cancel) const;

    QString m_base_url;
    QString m_client_id;
    ComfyUIClientOptions m_options;
    // Since when every exchange with the server has failed; empty while it answers. Lets the silence
    // limit span several requests (the polls of one render), not restart with each.
    mutable std::optional<std::chrono::steady_clock::time_point> m_failing_since;
    mutable bool m_ever_answered = false;
};

// ---- Pure pieces, exposed for tests and for other callers of the HTTP API.

// prefix + "_" + microseconds since the Unix epoch + "_" + a process-specific number in lower-case hex.
// Successive tokens of one process never repeat.
QString unique_token(const QString &prefix);

// The multipart body of an image upload (fields "type", "overwrite", then the file part "image").
QByteArray multipart_upload_body(const QByteArray &boundary, const QString &image_type, bool overwrite,
                                 const QString &file_name, const QByteArray &file_bytes);

// Whether a history entry reports a failed render: "status"."status_str" containing "error" or "failed",
// or a "status"."messages" element whose text contains "execution_error" (any letter case).
bool history_has_error(const ordered_json &entry);

// "ComfyUI reported a render error: node <id> (<type>): <exception_type>: <exception_message>" from the
// data of an execution_error message; parts the data lacks are left out, and with none at all the text
// is "ComfyUI reported a render error.". Line breaks of the exception become blanks.
QString render_error_text(const ordered_json &execution_error);
// The same for a history entry: from its first "execution_error" message, else the short text.
QString render_error_message(const ordered_json &entry);
// The entry's "status" (with its messages) as one line of JSON, without the echoed prompt: for the log.
std::string history_status_text(const ordered_json &entry);
// "ComfyUI refused the prompt: node <id> (<type>): <message>; ..." from the body of an HTTP 400 answer
// to POST /prompt (its "node_errors", else its "error"); empty when the body holds neither.
QString refused_prompt_message(const QByteArray &body);

// Files listed by a history entry, per output node in answer order: "videos", then "gifs", then "images".
// Paths are output_root/subfolder/filename; elements without a file name are skipped, and so are
// elements whose path would leave the output root (a server only writes below its output folder).
QStringList output_files_from_history(const ordered_json &entry, const QString &output_root);

enum class TargetOs { Windows, Posix };

// How the starter app is started on the given system: its folder as working folder, a console of its
// own, and ".bat"/".cmd" through the command interpreter, ".ps1" through PowerShell (extension compared
// without letter case); anything else is started directly with the path as its only argument.
platform::DetachedLaunch starter_launch(const QString &starter_app, TargetOs os);

} // namespace quorrin
