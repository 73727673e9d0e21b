/*
 * Reads a ComfyUI server's WebSocket messages on a separate thread and turns them into events,
 * from which a render's progress is worked out. The socket code itself sits in a library loaded at
 * run time; its hooks pass each raw message to a parser, and the resulting event first updates the
 * end-of-prompt state and then goes to the caller's callback. That state is shared with the
 * threads that wait for a prompt, under one mutex and condition variable. The progress tracker
 * takes no lock and knows nothing of the socket: its owner feeds it the events. When the library,
 * the application object or the connection is lacking, waiting threads are still released, so a
 * render can be followed by polling.
 */
#include "quorrin/engine/comfyui/comfyui_progress.h"

#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"

#include "quorrin/engine/comfyui/progress_socket.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLibrary>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

auto progress_logger()
{
    // Created on the first call; a function-local static is initialised once even when several
    // listener threads get here together.
    static auto instance = get_logger("comfyui");
    return instance;
}

QString text_member(const ordered_json &data, const char *key)
{
    if (!data.is_object())
        return {};
    auto it = data.find(key);
    // An explicit null counts as absent. The parser relies on this: a null "node" in an
    // "executing" message becomes an empty string, which marks the end of the prompt.
    if (it == data.end() || it->is_null())
        return {};
    return json_text(*it);
}

int int_member(const ordered_json &data, const char *key, int fallback)
{
    if (!data.is_object())
        return fallback;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number())
        return fallback;
    // Read as a double so that 20 and 20.0 both give 20; a fraction is cut off, not rounded.
    return int(it->get<double>());
}

// Nodes that do the sampling, the bulk of an image-to-video render. "KSamplerSelect" only picks a
// sampler by name.
bool is_sampler_type(const QString &type)
{
    // Must come before the prefix test below, which would accept this name because it starts with
    // "KSampler".
    if (type == u"KSamplerSelect"_s)
        return false;
    return type.startsWith(u"KSampler"_s) || type.startsWith(u"SamplerCustom"_s) || type.endsWith(u"Sampler"_s);
}

// The socket module, loaded at most once per path and never unloaded (a listener's thread may still
// run its loop while the process ends). Null, with the reason, when it cannot be loaded.
std::mutex g_module_mutex;
QString g_module_path; // empty: beside the executable

RunProgressSocket load_progress_socket(QString *why)
{
    struct Loaded {
        RunProgressSocket run = nullptr;
        QString error;
    };
    // Keyed by path and guarded by g_module_mutex. Failures are kept too, so a path that failed
    // once gives the same error for the rest of the process, even if the library appears there
    // later.
    static std::map<QString, Loaded> loaded;
    // Held through the load itself, so two listeners starting together cannot both load the same
    // path.
    const std::lock_guard lock(g_module_mutex);
    const QString path = g_module_path.isEmpty()
                             ? QCoreApplication::applicationDirPath() + u"/quorrin_progress_socket"_s
                             : g_module_path;
    auto it = loaded.find(path);
    if (it == loaded.end()) {
        Loaded entry;
        // QLibrary never unloads on its own: the module stays for the process's lifetime.
        QLibrary library(path);
        if (library.load())
            entry.run = reinterpret_cast<RunProgressSocket>(library.resolve(RUN_PROGRESS_SOCKET_SYMBOL));
        // Covers both failures: the library did not load, or it loaded but has no such symbol. In
        // either case the error text is the reason handed to the caller.
        if (!entry.run)
            entry.error = library.errorString();
        it = loaded.emplace(path, entry).first;
    }
    *why = it->second.error;
    return it->second.run;
}

} // namespace

// Takes effect at the next load_progress_socket call, which a listener makes on its own thread
// shortly after construction. Set the path before creating the listener; one that already has its
// function keeps it.
void set_progress_socket_module_path(const QString &path)
{
    const std::lock_guard lock(g_module_mutex);
    g_module_path = path;
}

// ---- messages

ComfyUIEvent parse_comfyui_text_message(const QByteArray &text)
{
    ComfyUIEvent event;
    // With exceptions switched off, malformed text gives a discarded value instead of throwing.
    // That value is not an object, so the next test returns Kind::Other.
    const ordered_json doc = ordered_json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string())
        return event;
    const std::string type = doc["type"].get<std::string>();
    const ordered_json data = doc.value("data", ordered_json::object());
    event.prompt_id = text_member(data, "prompt_id");
    if (type == "status") {
        event.kind = ComfyUIEvent::Kind::Status;
        // Every level is checked before it is indexed, since a const json object must not be
        // indexed with a key it lacks. If one is absent, queue_remaining keeps its default of -1,
        // meaning not known.
        if (data.is_object() && data.contains("status") && data["status"].is_object() &&
            data["status"].contains("exec_info"))
            event.queue_remaining = int_member(data["status"]["exec_info"], "queue_remaining", -1);
    } else if (type == "execution_start") {
        event.kind = ComfyUIEvent::Kind::ExecutionStart;
    } else if (type == "execution_cached") {
        event.kind = ComfyUIEvent::Kind::ExecutionCached;
        if (data.is_object() && data.contains("nodes") && data["nodes"].is_array())
            for (const ordered_json &node : data["nodes"])
                event.nodes << json_text(node);
    } else if (type == "executing") {
        event.kind = ComfyUIEvent::Kind::Executing;
        event.node = text_member(data, "node");
    } else if (type == "progress") {
        event.kind = ComfyUIEvent::Kind::Progress;
        event.node = text_member(data, "node");
        event.value = int_member(data, "value", 0);
        event.max = int_member(data, "max", 0);
    } else if (type == "executed") {
        event.kind = ComfyUIEvent::Kind::Executed;
        event.node = text_member(data, "node");
    } else if (type == "execution_success") {
        event.kind = ComfyUIEvent::Kind::Success;
    } else if (type == "execution_error") {
        event.kind = ComfyUIEvent::Kind::Error;
        // Error and interruption messages name the node under "node_id", where the other kinds use
        // "node".
        event.node = text_member(data, "node_id");
        event.error_text = render_error_text(data);
    } else if (type == "execution_interrupted") {
        event.kind = ComfyUIEvent::Kind::Interrupted;
        event.node = text_member(data, "node_id");
    }
    return event;
}

ComfyUIEvent parse_comfyui_binary_message(const QByteArray &data)
{
    ComfyUIEvent event;
    // Both header words must be there before they are read; a shorter frame stays Kind::Other.
    if (data.size() < 8)
        return event;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    // For example, the bytes 00 00 00 01 00 00 00 02 give type 1 and image type 2, a PNG preview
    // whose data starts at byte 8.
    const quint32 type = qFromBigEndian<quint32>(bytes);
    const quint32 image_type = qFromBigEndian<quint32>(bytes + 4);
    if (type != 1 || (image_type != 1 && image_type != 2))
        return event;
    event.kind = ComfyUIEvent::Kind::Preview;
    event.image_format = image_type == 1 ? u"JPEG"_s : u"PNG"_s;
    event.image = data.mid(8);
    return event;
}

QString comfyui_socket_url(const QString &base_url, const QString &client_id)
{
    QUrl url(base_url);
    url.setScheme(url.scheme().compare(u"https"_s, Qt::CaseInsensitive) == 0 ? u"wss"_s : u"ws"_s);
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + u"/ws"_s);
    QUrlQuery query;
    query.addQueryItem(u"clientId"_s, client_id);
    // Replaces any query the base URL carried; the client id is the only item sent.
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

// ---- PromptProgress

PromptProgress::PromptProgress(const QString &prompt_id, const ordered_json &prompt) : m_prompt_id(prompt_id)
{
    const auto add = [this](const QString &id, const QString &type, const QString &title) {
        if (id.isEmpty())
            return;
        m_labels.insert(id, title.isEmpty() ? type : title);
        if (is_sampler_type(type))
            m_samplers.insert(id);
    };
    // The editor form holds its nodes in a "nodes" array. Otherwise the document is taken as the
    // API form, an object whose keys are the node ids.
    if (prompt.is_object() && prompt.contains("nodes") && prompt["nodes"].is_array()) {
        for (const ordered_json &node : prompt["nodes"]) {
            const int mode = int_member(node, "mode", 0);
            // Counting these would enlarge the total with nodes that cannot finish, and a muted
            // sampler would hold back most of the share.
            if (mode == 2 || mode == 4) // muted or bypassed: never executed
                continue;
            add(text_member(node, "id"), text_member(node, "type"), text_member(node, "title"));
        }
    } else if (prompt.is_object()) {
        for (const auto &item : prompt.items()) {
            const ordered_json &node = item.value();
            if (!node.is_object() || !node.contains("class_type"))
                continue;
            const QString title = node.contains("_meta") ? text_member(node["_meta"], "title") : QString();
            add(qs(item.key()), text_member(node, "class_type"), title);
        }
    }
}

bool PromptProgress::feed(const ComfyUIEvent &event)
{
    // A default-constructed tracker ignores everything, and so does a finished one, so a second
    // end message for the same prompt changes nothing.
    if (m_prompt_id.isEmpty() || m_done)
        return false;
    if (event.prompt_id.isEmpty()) {
        // Older servers send progress without a prompt id; it belongs to the prompt that runs.
        if (event.kind != ComfyUIEvent::Kind::Progress || !m_started)
            return false;
    } else if (event.prompt_id != m_prompt_id) {
        return false;
    }
    // Call this before m_current changes. A node then counts as finished when the next one starts,
    // even if no Executed message named it. The sets make a repeat for the same node harmless.
    const auto finish_current = [this] {
        if (m_current.isEmpty())
            return;
        m_finished.insert(m_current);
        if (m_samplers.contains(m_current))
            m_finished_samplers.insert(m_current);
    };
    switch (event.kind) {
    case ComfyUIEvent::Kind::ExecutionStart:
        m_started = true;
        break;
    case ComfyUIEvent::Kind::ExecutionCached:
        m_started = true;
        for (const QString &node : event.nodes) {
            m_finished.insert(node);
            if (m_samplers.contains(node))
                m_finished_samplers.insert(node);
        }
        break;
    case ComfyUIEvent::Kind::Executing:
        m_started = true;
        finish_current();
        m_step = m_steps = 0;
        if (event.node.isEmpty()) {
            m_current.clear();
            m_done = true;
            // Set directly, with a return before recompute(), because recompute() caps the share
            // at 0.99.
            m_share = 1;
            return true;
        }
        m_current = event.node;
        break;
    case ComfyUIEvent::Kind::Progress:
        m_started = true;
        // Progress can be the first sign that another node is running, so it switches nodes just
        // as Executing does. Without a node id the steps are credited to the current node.
        if (!event.node.isEmpty() && event.node != m_current) {
            finish_current();
            m_current = event.node;
        }
        // The lower bound of 0 also keeps the clamp below valid, as its upper limit must not be
        // less than its lower one. A value of 25 with a max of 20 is shown as 20.
        m_steps = std::max(0, event.max);
        m_step = std::clamp(event.value, 0, m_steps);
        break;
    case ComfyUIEvent::Kind::Executed:
        m_finished.insert(event.node);
        if (m_samplers.contains(event.node))
            m_finished_samplers.insert(event.node);
        break;
    case ComfyUIEvent::Kind::Success:
        finish_current();
        m_done = true;
        m_share = 1;
        return true;
    case ComfyUIEvent::Kind::Error:
    case ComfyUIEvent::Kind::Interrupted:
        // The share stays where the render stopped, so done() alone does not mean success.
        m_done = true;
        return true;
    default:
        return false;
    }
    recompute();
    return true;
}

void PromptProgress::recompute()
{
    // Finished ids may be missing from the queued document, so the larger count is used and
    // finished nodes over total cannot exceed 1. The minimum of 1 avoids dividing by zero for an
    // empty prompt.
    const double total = std::max<qsizetype>(1, std::max(m_labels.size(), m_finished.size()));
    const double in_node = m_steps > 0 ? double(m_step) / m_steps : 0.0;
    const bool current_done = m_finished.contains(m_current);
    double share = 0;
    if (m_samplers.isEmpty()) {
        // Step progress is added only while the current node is not yet in the finished set;
        // otherwise it would count twice.
        share = (double(m_finished.size()) + (current_done ? 0.0 : in_node)) / total;
    } else {
        const double nodes = double(m_finished.size()) / total;
        const bool sampling = m_samplers.contains(m_current) && !m_finished_samplers.contains(m_current);
        const double samplers = (double(m_finished_samplers.size()) + (sampling ? in_node : 0.0)) / m_samplers.size();
        // Example: 5 of 10 nodes finished, one of 2 samplers finished and the other at step 10 of
        // 20. Nodes give 0.5, samplers (1 + 0.5) / 2 = 0.75, so the share is 0.05 + 0.675 = 0.725.
        share = 0.1 * nodes + 0.9 * samplers;
    }
    // The outer maximum stops the share from falling, for instance when the step count is reset or
    // unexpected nodes raise the total.
    m_share = std::max(m_share, std::min(share, 0.99));
}

QString PromptProgress::node_label() const
{
    if (m_current.isEmpty())
        return {};
    // Falls back to the node id for a node that was not in the queued document.
    return m_labels.value(m_current, m_current);
}

QString PromptProgress::step_text() const
{
    if (m_steps <= 0)
        return {};
    return u"step %1/%2"_s.arg(m_step).arg(m_steps);
}

// ---- the listener

class ComfyUIProgressListener::Worker : public QThread {
public:
    Worker(QString url, ComfyUIProgressListenerOptions options) : m_url(std::move(url)), m_options(std::move(options))
    {
        setObjectName(u"QRN-comfyui-progress"_s);
    }

    void finish()
    {
        // Set before the wake-up, so whatever the wake-up rouses already sees it. The dispatcher
        // is null while the thread has no event dispatcher; then the flag alone carries the
        // request.
        m_stopping.store(true);
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(this))
            dispatcher->wakeUp();
    }

    bool wait_connected(std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(m_mutex);
        // m_attempted stays true once set, so an attempt that ended before this call is not missed
        // and later calls return at once. On a timeout the result is simply the current state,
        // false.
        m_changed.wait_for(lock, limit, [this] { return m_attempted; });
        return m_connected;
    }
    bool connected() const
    {
        const std::lock_guard lock(m_mutex);
        return m_connected;
    }
    QString failure_of(const QString &prompt_id) const
    {
        const std::lock_guard lock(m_mutex);
        return m_failures.value(prompt_id);
    }
    // Sleeps up to `duration`; returns early when the prompt's end count passes *seen.
    void wait_for_news(const QString &prompt_id, int &seen, std::chrono::milliseconds duration,
                       const CancelFlag *cancel) const
    {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        std::unique_lock lock(m_mutex);
        while (std::chrono::steady_clock::now() < deadline) {
            if (cancel && cancel->is_set())
                return;
            // A count rather than a flag, because one render can send two endings: Success and an
            // Executing without a node. The first wakes a wait and leaves seen at 1; the second
            // makes it 2 and ends the next wait early too. Checking before sleeping also catches
            // endings that came between two waits.
            const int news = m_endings.value(prompt_id);
            if (news > seen) {
                seen = news;
                return;
            }
            // Short slices: the cancel flag has no way to wake this wait.
            m_changed.wait_until(lock,
                                 std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
    }

protected:
    void run() override
    {
        // Qt delivers socket and timer events only while an application object exists. The window has
        // one; command mode runs without, and so follows its renders by polling alone.
        if (!QCoreApplication::instance()) {
            progress_logger()->info("No progress socket without an application object; following renders by polling");
            const std::lock_guard lock(m_mutex);
            // Each way out of run() sets this and notifies; otherwise wait_connected would sit out
            // its whole limit.
            m_attempted = true;
            m_changed.notify_all();
            return;
        }
        QString why;
        const RunProgressSocket run_socket = load_progress_socket(&why);
        if (!run_socket) {
            progress_logger()->warn("Progress socket module not loaded ({}); following renders by polling", u8(why));
            if (m_options.log)
                m_options.log(u"Live progress from ComfyUI is not available (the progress module could not be "
                              u"loaded); the render is followed by polling."_s);
            const std::lock_guard lock(m_mutex);
            m_attempted = true;
            m_changed.notify_all();
            return;
        }
        bool was_connected = false;
        // The hooks capture locals of run() by reference, so they may be called only until
        // run_socket returns.
        ProgressSocketHooks hooks;
        hooks.url = m_url;
        hooks.reconnect_interval = m_options.reconnect_interval;
        hooks.stopping = [this] { return m_stopping.load(); };
        hooks.connected = [&] {
            was_connected = true;
            progress_logger()->info("Progress socket connected: {}", u8(m_url));
            const std::lock_guard lock(m_mutex);
            m_connected = true;
            m_attempted = true;
            m_changed.notify_all();
        };
        // The inner block releases the mutex before logging, so a log callback may call
        // connected() without deadlocking.
        hooks.disconnected = [&](const QString &reason) {
            {
                const std::lock_guard lock(m_mutex);
                m_connected = false;
                m_attempted = true;
                m_changed.notify_all();
            }
            progress_logger()->info("Progress socket unavailable ({}): {}", u8(m_url), u8(reason));
            // The caller's log gets one line in the listener's lifetime, worded for the first
            // failure: never connected, or connected and then lost. Later drops go only to the
            // logger above.
            if (!m_logged) {
                m_logged = true;
                const QString line = was_connected
                                         ? u"Lost the live progress connection to ComfyUI (%1); the render is "
                                           u"followed by polling and the connection retried."_s.arg(reason)
                                         : u"Live progress from ComfyUI is not available (%1); the render is "
                                           u"followed by polling."_s.arg(reason);
                if (m_options.log)
                    m_options.log(line);
            }
        };
        hooks.text_message = [this](const QByteArray &text) { deliver(parse_comfyui_text_message(text)); };
        hooks.binary_message = [this](const QByteArray &data) { deliver(parse_comfyui_binary_message(data)); };
        run_socket(hooks);
        const std::lock_guard lock(m_mutex);
        // Releases waiters when the loop ended before any attempt had succeeded or failed, as when
        // the listener is destroyed straight away.
        m_attempted = true;
        m_changed.notify_all();
    }

private:
    void deliver(const ComfyUIEvent &event)
    {
        using Kind = ComfyUIEvent::Kind;
        if (event.kind == Kind::Other)
            return;
        const bool ending = event.kind == Kind::Success || event.kind == Kind::Error ||
                            event.kind == Kind::Interrupted || (event.kind == Kind::Executing && event.node.isEmpty());
        // An ending without a prompt id cannot be assigned to a waiting thread, so it only reaches
        // on_event.
        if (ending && !event.prompt_id.isEmpty()) {
            const std::lock_guard lock(m_mutex);
            // Stored under the same lock as the count, so a thread woken by the ending already
            // finds the error text through failure_of.
            if (event.kind == Kind::Error)
                m_failures.insert(event.prompt_id, event.error_text);
            m_endings[event.prompt_id] += 1;
            m_changed.notify_all();
        }
        // Called without the mutex, so the callback may use the listener, and a slow callback
        // delays further messages but not the waiting threads.
        if (m_options.on_event)
            m_options.on_event(event);
    }

    const QString m_url;
    const ComfyUIProgressListenerOptions m_options;
    std::atomic<bool> m_stopping{false};
    bool m_logged = false; // the listener thread's own

    // Guards the four members below. Mutable, like the condition variable, so that the const
    // queries can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_attempted = false;
    bool m_connected = false;
    QHash<QString, QString> m_failures; // prompt id -> render error text
    QHash<QString, int> m_endings;      // prompt id -> messages that said it is over
};

ComfyUIProgressListener::ComfyUIProgressListener(const QString &base_url, const QString &client_id,
                                                 ComfyUIProgressListenerOptions options)
    : m_worker(std::make_shared<Worker>(comfyui_socket_url(base_url, client_id), std::move(options)))
{
    m_worker->start();
}

ComfyUIProgressListener::~ComfyUIProgressListener()
{
    // The stop request must come before the wait, which would otherwise have nothing to end it.
    // Once the wait returns no callback runs any more, so objects captured by on_event and log
    // must live until here.
    m_worker->finish();
    m_worker->wait();
}

bool ComfyUIProgressListener::wait_connected(std::chrono::milliseconds limit) const
{
    return m_worker->wait_connected(limit);
}

bool ComfyUIProgressListener::connected() const
{
    return m_worker->connected();
}

HistoryWatch ComfyUIProgressListener::watch(const QString &prompt_id) const
{
    HistoryWatch watch;
    // The functions hold the worker itself, not the listener, so a watch stays usable after the
    // listener is gone; its waits then just sleep out their time or end on cancel.
    std::shared_ptr<Worker> worker = m_worker;
    watch.failure = [worker, prompt_id] { return worker->failure_of(prompt_id); };
    // Shared, so copies of the wait function continue from the same count. Starting at 0 means an
    // ending that arrived before watch() was called ends the first wait at once.
    auto seen = std::make_shared<int>(0);
    watch.wait = [worker, prompt_id, seen](std::chrono::milliseconds duration, const CancelFlag *cancel) {
        worker->wait_for_news(prompt_id, *seen, duration, cancel);
    };
    return watch;
}

} // namespace quorrin
