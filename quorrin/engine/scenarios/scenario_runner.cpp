#include "quorrin/engine/scenarios/scenario_runner.h"

#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/engine/scenarios/seam_guard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

auto logger()
{
    static auto instance = get_logger("scenarios");
    return instance;
}

// The bar's share of the chain joins, after the renders' 0..80.
constexpr int JOIN_PROGRESS_START = 80;
constexpr int JOIN_PROGRESS_END = 95;

// A server with many custom node packs describes thousands of nodes: several megabytes of JSON.
constexpr std::chrono::seconds OBJECT_INFO_TIMEOUT{60};
// How long a run waits for a server's progress socket before queueing its first prompt anyway.
constexpr std::chrono::seconds SOCKET_CONNECT_WAIT{2};

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString timestamp_text(const QDateTime &time)
{
    return time.toLocalTime().toString(u"yyyy-MM-dd'T'HH:mm:ss"_s);
}

ordered_json string_array(const QStringList &items)
{
    ordered_json out = ordered_json::array();
    for (const QString &item : items)
        out.push_back(u8(item));
    return out;
}

ordered_json results_array(const std::vector<ScenarioEventResult> &results)
{
    ordered_json out = ordered_json::array();
    for (const ScenarioEventResult &result : results)
        out.push_back(result.to_json());
    return out;
}

bool has_video_extension(const QString &path)
{
    const QString lower = path.toLower();
    for (const QString &extension : VIDEO_EXTENSIONS) {
        if (lower.endsWith(extension))
            return true;
    }
    return false;
}

// The first listed video that exists, else the first listed video (the server may report a file the
// application cannot see, e.g. on another drive mapping), else nothing.
std::optional<QString> choose_primary_video(const QStringList &files)
{
    std::optional<QString> first_listed;
    for (const QString &file : files) {
        if (!has_video_extension(file))
            continue;
        if (QFileInfo(file).isFile())
            return file;
        if (!first_listed)
            first_listed = file;
    }
    return first_listed;
}

// The prompt last queued for an event, as the run folder's side file records it.
struct PromptRecord {
    QString prompt_id;
    QString server; // base URL of the server it was queued on
};

// Everything one run shares between its steps and its servers. Results and prompt records are read and
// extended by the worker of every server, under state_mutex; the callbacks are called under
// callback_mutex, so a log that is not thread-safe (command mode collects lines in a list) stays usable.
// A run can start at any event once `results` holds what the events before it produced.
struct RunSession {
    RunSession(const ScenarioProject &p, const ScenarioRunCallbacks &c) : project(p), callbacks(c) {}

    const ScenarioProject &project;
    const ScenarioRunCallbacks &callbacks;
    ComfyUIClientOptions client_options;
    std::function<QDateTime()> now;
    QString run_id;
    QString run_folder;
    QString last_frames_folder;
    QString output_root;
    double render_timeout_seconds = 0;
    QHash<QString, std::pair<QString, int>> chain_positions; // event id -> (chain id, 1-based order)
    // Seamless chains: colour-match hand-overs and joins to the chain's reference image (the source
    // image of its first event), and drop repeated first frames at the joins.
    bool seam_guard = false;
    QHash<QString, QString> chain_references; // chained event id -> reference image
    QHash<QString, QString> chain_heads;      // chained event id -> id of the chain's first event

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    mutable std::mutex state_mutex;
    std::vector<double> event_seconds;        // how long each event rendered in this run took
    std::vector<ScenarioEventResult> results; // in the order the events finished
    QHash<QString, PromptRecord> prompts;     // event id -> the prompt last queued for it

    mutable std::mutex callback_mutex;

    void log(const QString &line) const
    {
        logger()->info("{}", u8(line));
        const std::lock_guard lock(callback_mutex);
        if (callbacks.log)
            callbacks.log(line);
    }
    // The log callback for the media runner and the client's waits, serialised like log().
    LogFn log_fn() const
    {
        if (!callbacks.log)
            return {};
        return [this](const QString &line) {
            const std::lock_guard lock(callback_mutex);
            callbacks.log(line);
        };
    }
    // The log callback for ffmpeg runs: the command line reaches the log like any other line; ffmpeg's
    // own output (progress lines such as "frame=   98 fps=0.0 ...", error lines, the tail of a failed
    // run) goes to the debug log only: the step's progress moves the bar, and a failure ends the run
    // with its own message.
    LogFn media_log_fn() const
    {
        return [this](const QString &line) {
            if (line.startsWith(u"Running: "_s))
                log(line);
            else
                logger()->debug("{}", u8(line));
        };
    }
    void progress(int percent, const QString &text) const
    {
        const std::lock_guard lock(callback_mutex);
        if (callbacks.progress)
            callbacks.progress(percent, text);
    }
    void render_progress(const RenderProgress &update) const
    {
        const std::lock_guard lock(callback_mutex);
        if (callbacks.progress)
            callbacks.progress(update.percent, update.text);
        if (callbacks.render_progress)
            callbacks.render_progress(update);
    }
    bool cancelled() const { return callbacks.cancel && callbacks.cancel->is_set(); }

    std::optional<ScenarioEventResult> result_of(const QString &event_id) const
    {
        const std::lock_guard lock(state_mutex);
        for (const ScenarioEventResult &result : results)
            if (result.event_id == event_id)
                return result;
        return std::nullopt;
    }
    int completed() const
    {
        const std::lock_guard lock(state_mutex);
        return int(results.size());
    }
    std::optional<PromptRecord> prompt_of(const QString &event_id) const
    {
        const std::lock_guard lock(state_mutex);
        auto it = prompts.constFind(event_id);
        return it == prompts.constEnd() ? std::nullopt : std::optional<PromptRecord>(*it);
    }
};

// The event a server renders, as its progress socket shows it. Written by the socket's thread and the
// server's worker, under `mutex`.
struct LiveEvent {
    std::mutex mutex;
    int number = 0; // 1-based; 0 while the server renders nothing
    std::chrono::steady_clock::time_point started;
    PromptProgress prompt; // the prompt in flight; its id is empty until the server has named it
    // Messages of prompts not yet named: the server may start a prompt before its answer to POST /prompt
    // arrives.
    std::deque<ComfyUIEvent> early;
};

// One server of a run: its client, its node definitions (fetched once when needed) and its progress
// socket (open once the server is ready).
struct ServerSlot {
    QString url;
    ComfyUIClient client;
    std::optional<ordered_json> object_info;
    std::shared_ptr<LiveEvent> live = std::make_shared<LiveEvent>();
    std::unique_ptr<ComfyUIProgressListener> listener;
};

} // namespace

// ---- records

ordered_json ScenarioEventResult::to_json() const
{
    ordered_json j = ordered_json::object();
    j["event_id"] = u8(event_id);
    j["workflow_path"] = u8(workflow_path);
    j["input_image_path"] = u8(input_image_path);
    j["used_previous_last_frame"] = used_previous_last_frame;
    j["output_files"] = string_array(output_files);
    j["primary_video_path"] = u8(primary_video_path);
    j["chain_id"] = u8(chain_id);
    j["chain_order"] = chain_order;
    j["joined_output_path"] = u8(joined_output_path);
    j["represented_by_joined_output"] = represented_by_joined_output;
    if (!seam_guard.is_null())
        j["seam_guard"] = seam_guard;
    return j;
}

ScenarioEventResult ScenarioEventResult::from_json(const ordered_json &obj)
{
    ScenarioEventResult r;
    if (!obj.is_object())
        return r;
    const auto text = [&](const char *key, QString &out) {
        if (auto it = obj.find(key); it != obj.end() && it->is_string())
            out = qs(it->get_ref<const std::string &>());
    };
    const auto flag = [&](const char *key, bool &out) {
        if (auto it = obj.find(key); it != obj.end() && it->is_boolean())
            out = it->get<bool>();
    };
    text("event_id", r.event_id);
    text("workflow_path", r.workflow_path);
    text("input_image_path", r.input_image_path);
    flag("used_previous_last_frame", r.used_previous_last_frame);
    if (auto it = obj.find("output_files"); it != obj.end() && it->is_array()) {
        for (const ordered_json &file : *it)
            if (file.is_string())
                r.output_files << qs(file.get_ref<const std::string &>());
    }
    text("primary_video_path", r.primary_video_path);
    text("chain_id", r.chain_id);
    if (auto it = obj.find("chain_order"); it != obj.end() && it->is_number_integer())
        r.chain_order = it->get<int>();
    text("joined_output_path", r.joined_output_path);
    flag("represented_by_joined_output", r.represented_by_joined_output);
    if (auto it = obj.find("seam_guard"); it != obj.end() && it->is_object())
        r.seam_guard = *it;
    return r;
}

// ---- pure pieces

QString safe_scenario_name(const QString &name)
{
    QString out;
    for (const QChar c : name.trimmed()) {
        if (c.isSpace())
            out += u'_';
        else if (!u"\\/:*?\"<>|"_s.contains(c))
            out += c;
    }
    return out.isEmpty() ? u"scenario"_s : out;
}

QString scenario_run_id(const QDateTime &start)
{
    return start.toLocalTime().toString(u"yyyyMMdd_HHmmss"_s);
}

QByteArray concat_list_text(const QStringList &videos)
{
    QByteArray out;
    for (const QString &video : videos) {
        const QFileInfo info(video);
        QString path = info.canonicalFilePath();
        if (path.isEmpty())
            path = info.absoluteFilePath();
        path.replace(u'\\', u'/');
        path.replace(u"'"_s, u"'\\''"_s);
        out += "file '" + path.toUtf8() + "'\n";
    }
    return out;
}

QString event_output_prefix(const QString &run_id, const QString &event_id)
{
    QString safe;
    for (const QChar c : event_id)
        safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_' ? c : u'_';
    return u"quorrin/%1/%2"_s.arg(run_id, safe.isEmpty() ? u"event"_s : safe);
}

QStringList chain_join_arguments(const QString &list_file, const QString &output, bool rates_match, int fps)
{
    QStringList args{u"-y"_s, u"-f"_s, u"concat"_s, u"-safe"_s, u"0"_s, u"-i"_s, list_file};
    if (rates_match)
        args << u"-c"_s << u"copy"_s;
    else
        args << u"-r"_s << QString::number(fps == 0 ? DEFAULT_FPS : fps) << u"-c:v"_s << u"libx264"_s << u"-pix_fmt"_s
             << u"yuv420p"_s;
    args << output;
    return args;
}

// ---- steps of a run

namespace {

QString last_frame_path(const RunSession &s, const QString &previous_video)
{
    return QDir(s.last_frames_folder).filePath(QFileInfo(previous_video).completeBaseName() + u"_last_frame.png"_s);
}

QString last_frame_of(const RunSession &s, const QString &previous_video)
{
    if (previous_video.isEmpty() || !QFileInfo(previous_video).isFile())
        throw Error("Cannot use previous last frame because the previous video is missing.");
    const QString output = last_frame_path(s, previous_video);
    // Made by the first extraction, so a run without dependent events leaves no empty folder.
    if (!QDir().mkpath(s.last_frames_folder))
        throw Error(u"Could not create the folder %1"_s.arg(native(s.last_frames_folder)));
    s.log(u"Extracting previous last frame"_s);
    run_process(ffmpeg_args("-y", "-sseof", "-0.1", "-i", native(previous_video), "-vframes", "1", native(output)),
                {.log = s.media_log_fn(), .cancel = s.callbacks.cancel, .timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS});
    if (!QFileInfo(output).isFile())
        throw Error("Last-frame extraction failed.");
    return output;
}

// The guard's frame grabs are its own business: their commands go to the debug log only.
void debug_log(const QString &line)
{
    logger()->info("{}", u8(line));
}

// The chain's reference as the renderer delivered it: the first frame of the chain's first clip,
// extracted once beside the last frames. Colours are matched to it rather than to the source file, so
// that what every render loses alike (chroma subsampling, the encoder's rounding) is not taken for
// drift and "corrected" into the chain. Empty when that clip is not there.
QString reference_frame(const RunSession &s, const QString &head_event_id)
{
    const std::optional<ScenarioEventResult> head = s.result_of(head_event_id);
    if (!head || !QFileInfo(head->primary_video_path).isFile())
        return {};
    const QString path = QDir(s.last_frames_folder)
                             .filePath(QFileInfo(head->primary_video_path).completeBaseName() + u"_first_frame.png"_s);
    if (!QFileInfo(path).isFile()) {
        run_process(ffmpeg_args("-y", "-i", native(head->primary_video_path), "-vframes", "1", native(path)),
                    {.log = debug_log, .cancel = s.callbacks.cancel, .timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS});
    }
    return QFileInfo(path).isFile() ? path : QString();
}

// Caller holds state_mutex.
void write_checkpoint(const RunSession &s)
{
    const QDateTime now = s.now();
    ordered_json doc = ordered_json::object();
    doc["schema_version"] = CHECKPOINT_SCHEMA_VERSION;
    doc["scenario"] = s.project.to_dict(now);
    doc["completed_events"] = s.results.size();
    doc["total_events"] = s.project.events.size();
    doc["events"] = results_array(s.results);
    doc["updated_at"] = u8(timestamp_text(now));
    write_json_file_atomic(QDir(s.run_folder).filePath(u"checkpoint.json"_s), doc);
}

// Caller holds state_mutex.
void write_prompt_records(const RunSession &s)
{
    ordered_json doc = ordered_json::object();
    for (auto it = s.prompts.constBegin(); it != s.prompts.constEnd(); ++it) {
        ordered_json record = ordered_json::object();
        record["prompt_id"] = u8(it->prompt_id);
        record["server"] = u8(it->server);
        doc[u8(it.key())] = std::move(record);
    }
    write_json_file_atomic(QDir(s.run_folder).filePath(QString::fromLatin1(RUN_PROMPTS_FILE)), doc);
}

QHash<QString, std::pair<QString, QString>> read_prompt_records(const QString &run_folder)
{
    QHash<QString, std::pair<QString, QString>> out;
    const auto doc = read_json_file(QDir(run_folder).filePath(QString::fromLatin1(RUN_PROMPTS_FILE)));
    if (!doc || !doc->is_object())
        return out;
    for (const auto &item : doc->items()) {
        const PromptRecord record{json_text_field(item.value(), "prompt_id"), json_text_field(item.value(), "server")};
        if (!record.prompt_id.isEmpty() && !record.server.isEmpty())
            out.insert(qs(item.key()), {record.prompt_id, record.server});
    }
    return out;
}

// Queues the patched editor-form workflow. A stock ComfyUI server only queues the API form and refuses
// the editor form with an HTTP error (400, or 500 when the document starts with a number); the workflow
// is then converted with the server's node definitions, patched again by class and input name (values
// kept inside subgraphs or behind primitives escape the editor-form edits) and queued once more.
// `sent` receives the document the server accepted.
QString submit_workflow(const RunSession &s, ServerSlot &slot, const ordered_json &workflow, const ScenarioEvent &event,
                        const QString &uploaded, ordered_json &sent)
{
    try {
        QString id = slot.client.submit_prompt(workflow, s.callbacks.cancel);
        sent = workflow;
        return id;
    } catch (const ComfyUIHttpError &refusal) {
        if (!is_editor_workflow(workflow))
            throw;
        logger()->info("Editor form refused: {}", refusal.what());
    }
    s.log(u"ComfyUI refused the editor form; submitting the converted API form."_s);
    if (!slot.object_info)
        slot.object_info = slot.client.get_json(u"/object_info"_s, OBJECT_INFO_TIMEOUT, s.callbacks.cancel);
    ordered_json prompt;
    try {
        prompt = editor_to_api_workflow(workflow, *slot.object_info);
    } catch (const WorkflowFormatError &e) {
        // The same document fails on every server: the run ends here, naming the file.
        throw Error(u"Workflow %1: %2"_s.arg(native(event.workflow_path), e.message()));
    }
    patch_wan22_i2v_api_workflow(prompt, uploaded, event.positive_prompt.trimmed(), event.negative_prompt.trimmed(),
                                 s.project.width, s.project.height, s.project.frame_count, s.project.fps);
    patch_output_prefix(prompt, event_output_prefix(s.run_id, event.id));
    QString id = slot.client.submit_prompt(prompt, s.callbacks.cancel);
    sent = std::move(prompt);
    return id;
}

// ---- live progress

QString clock_text(qint64 ms)
{
    const qint64 seconds = std::max<qint64>(0, (ms + 500) / 1000);
    if (seconds >= 3600)
        return u"%1:%2:%3"_s.arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
            .arg(seconds % 60, 2, 10, QChar(u'0'));
    return u"%1:%2"_s.arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
}

// What the progress callbacks get for the event's current state. Caller holds live.mutex.
RenderProgress progress_update(const RunSession &s, const LiveEvent &live)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const int total = std::max<int>(1, int(s.project.events.size()));
    int completed = 0;
    double average = 0;
    {
        const std::lock_guard lock(s.state_mutex);
        completed = int(s.results.size());
        for (const double seconds : s.event_seconds)
            average += seconds / double(s.event_seconds.size());
    }
    RenderProgress update;
    update.event_number = live.number;
    update.event_total = total;
    update.node = live.prompt.node_label();
    update.step_text = live.prompt.step_text();
    update.event_share = live.prompt.share();
    update.percent = std::clamp(int((completed + update.event_share) / total * 80), 0, 80);
    update.elapsed_ms = duration_cast<milliseconds>(now - s.started).count();

    // Time left: this run's finished events give the length of one; before the first has finished, the
    // pace of this one (its share so far) does.
    const double in_event = duration<double>(now - live.started).count();
    const int after_this = std::max(0, total - completed - 1);
    if (average > 0) {
        update.eta_ms = qint64((std::max(0.0, average - in_event) + average * after_this) * 1000);
    } else if (update.event_share >= 0.02 && in_event > 0) {
        const double length = in_event / update.event_share;
        update.eta_ms = qint64((length - in_event + length * after_this) * 1000);
    }

    QStringList parts;
    if (!update.node.isEmpty())
        parts << update.node;
    if (!update.step_text.isEmpty())
        parts << update.step_text;
    parts << u"%1% of the event"_s.arg(int(update.event_share * 100));
    parts << u"%1% overall"_s.arg(update.percent);
    parts << u"%1 elapsed"_s.arg(clock_text(update.elapsed_ms));
    if (update.eta_ms >= 0)
        parts << u"about %1 left"_s.arg(clock_text(update.eta_ms));
    update.text = u"Rendering event %1/%2: %3"_s.arg(live.number).arg(total).arg(parts.join(u", "_s));
    return update;
}

// A message of a server's progress socket (on the socket's thread). The report is made under the
// event's lock, so none can follow the end of the event's wait (and overwrite what the run says next).
void on_socket_event(const RunSession &s, LiveEvent &live, const ComfyUIEvent &event)
{
    RenderProgress update;
    {
        const std::lock_guard lock(live.mutex);
        if (live.number == 0)
            return;
        if (event.kind == ComfyUIEvent::Kind::Preview) {
            // Only while this run's prompt is on the server's sampler: previews name no prompt.
            if (live.prompt.prompt_id().isEmpty() || !live.prompt.started() || live.prompt.done())
                return;
            QImage image = QImage::fromData(event.image, event.image_format.toLatin1().constData());
            if (image.isNull())
                return;
            if (image.width() > 480 || image.height() > 480)
                image = image.scaled(480, 480, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            update = progress_update(s, live);
            update.preview = std::move(image);
        } else if (live.prompt.prompt_id().isEmpty()) {
            if (!event.prompt_id.isEmpty() && live.early.size() < 512)
                live.early.push_back(event);
            return;
        } else if (live.prompt.feed(event)) {
            update = progress_update(s, live);
        } else {
            return;
        }
        logger()->debug("{}", u8(update.text));
        s.render_progress(update);
    }
}

// The server has named the prompt of the event: messages that came before are taken now.
void follow_prompt(const RunSession &s, LiveEvent &live, const QString &prompt_id, const ordered_json &prompt)
{
    bool changed = false;
    {
        const std::lock_guard lock(live.mutex);
        live.prompt = PromptProgress(prompt_id, prompt);
        for (const ComfyUIEvent &event : live.early)
            changed = live.prompt.feed(event) || changed;
        live.early.clear();
        if (changed)
            s.render_progress(progress_update(s, live));
    }
}

void start_live_event(LiveEvent &live, int number)
{
    const std::lock_guard lock(live.mutex);
    live.number = number;
    live.started = std::chrono::steady_clock::now();
    live.prompt = PromptProgress();
    live.early.clear();
}

void end_live_event(LiveEvent &live)
{
    const std::lock_guard lock(live.mutex);
    live.number = 0;
    live.prompt = PromptProgress();
    live.early.clear();
}

// Takes one of this run's prompts back from the server after a stop request, so that the GPU does not
// go on rendering what nobody waits for. Failures are logged: the run is ending anyway.
void withdraw_prompt(const RunSession &s, const ComfyUIClient &client, const QString &prompt_id)
{
    try {
        const QString done = client.withdraw_prompt(prompt_id);
        if (done == u"interrupted"_s)
            s.log(u"Stopped prompt %1 on ComfyUI."_s.arg(prompt_id));
        else if (done == u"deleted"_s)
            s.log(u"Removed prompt %1 from ComfyUI's queue."_s.arg(prompt_id));
    } catch (const std::exception &e) {
        s.log(u"Could not withdraw prompt %1 from ComfyUI: %2"_s.arg(prompt_id, QString::fromUtf8(e.what())));
    }
}

// Waits for the prompt's history entry, with the slot's progress socket when the prompt is on the slot's
// own server; on a stop request the prompt is withdrawn before the cancellation goes on.
ordered_json wait_for_render(const RunSession &s, ServerSlot &slot, const ComfyUIClient &client,
                             const QString &prompt_id, const ordered_json &prompt)
{
    const bool own = &client == &slot.client && slot.listener;
    HistoryWatch watch;
    if (own) {
        follow_prompt(s, *slot.live, prompt_id, prompt);
        watch = slot.listener->watch(prompt_id);
    }
    try {
        ordered_json entry =
            client.wait_for_history(prompt_id, s.render_timeout_seconds, s.callbacks.cancel, s.log_fn(), watch);
        end_live_event(*slot.live);
        return entry;
    } catch (...) {
        end_live_event(*slot.live);
        if (s.cancelled())
            withdraw_prompt(s, client, prompt_id);
        throw;
    }
}

// The history entry of a prompt queued before the run stopped, when the server has it or still works on
// it; nothing when the event has to be queued again.
std::optional<ordered_json> recover_prompt(const RunSession &s, ServerSlot &slot, int n, const PromptRecord &record)
{
    const std::optional<ComfyUIClient> own =
        record.server == slot.url ? std::nullopt
                                  : std::optional<ComfyUIClient>(std::in_place, record.server, s.client_options);
    const ComfyUIClient &client = own ? *own : slot.client;
    const QString id = record.prompt_id;
    ordered_json history;
    ordered_json queue;
    try {
        history = client.get_json(u"/history/"_s + QString::fromLatin1(QUrl::toPercentEncoding(id)),
                                  s.client_options.history_request_timeout, s.callbacks.cancel);
        if (!history.is_object() || !history.contains(u8(id)))
            queue = client.get_json(u"/queue"_s, s.client_options.status_timeout, s.callbacks.cancel);
    } catch (const HttpTransportError &e) {
        if (s.cancelled())
            throw ComfyUIError(u"Render cancelled."_s);
        s.log(u"Event %1: could not ask %2 about prompt %3 (%4); queueing it again."_s.arg(n).arg(
            record.server, id, QString::fromUtf8(e.what())));
        return std::nullopt;
    }
    switch (prompt_state(id, history, queue)) {
    case PromptState::Finished:
        s.log(u"Event %1: prompt %2 finished while the run was stopped; taking its outputs."_s.arg(n).arg(id));
        return history[u8(id)];
    case PromptState::Pending:
        s.log(u"Event %1: prompt %2 is still queued on %3; waiting for it."_s.arg(n).arg(id, record.server));
        return wait_for_render(s, slot, client, id, ordered_json::object());
    case PromptState::Failed:
        s.log(u"Event %1: prompt %2 failed on the server; queueing it again."_s.arg(n).arg(id));
        return std::nullopt;
    case PromptState::Unknown:
        break;
    }
    s.log(u"Event %1: prompt %2 is unknown to the server; queueing it again."_s.arg(n).arg(id));
    return std::nullopt;
}

// Renders event `index` (0-based) on the slot's server and records its result. A dependent event needs
// the result of the event above it in the session.
void render_event(RunSession &s, ServerSlot &slot, size_t index)
{
    const ScenarioEvent &event = s.project.events.at(index);
    const int n = int(index) + 1;
    const int total = int(s.project.events.size());
    if (s.cancelled())
        throw Error("Scenario cancelled.");
    s.progress(int(double(s.completed()) / total * 80), u"Rendering event %1/%2"_s.arg(n).arg(total));
    s.log(u"Rendering event %1 of %2"_s.arg(n).arg(total));

    QString previous_video;
    if (event.use_previous_last_frame && index > 0) {
        if (const auto above = s.result_of(s.project.events.at(index - 1).id))
            previous_video = above->primary_video_path;
    }

    // With the guard, a dependent event starts from its last frame colour-matched to the chain's start.
    const QString reference = s.seam_guard ? s.chain_references.value(event.id) : QString();
    const bool guard_hand_over = event.use_previous_last_frame && !reference.isEmpty();
    ordered_json guard_record;
    if (!reference.isEmpty()) {
        guard_record = ordered_json::object();
        guard_record["reference_image"] = u8(native(reference));
    }

    const auto event_start = std::chrono::steady_clock::now();
    start_live_event(*slot.live, n);
    std::optional<ordered_json> entry;
    QString input_image;
    if (const std::optional<PromptRecord> record = s.prompt_of(event.id)) {
        entry = recover_prompt(s, slot, n, *record);
        if (entry) {
            input_image = event.use_previous_last_frame ? last_frame_path(s, previous_video) : event.image_path;
            if (guard_hand_over && QFileInfo(colour_matched_path(input_image)).isFile())
                input_image = colour_matched_path(input_image);
        }
    }
    if (!entry) {
        input_image = event.use_previous_last_frame ? last_frame_of(s, previous_video) : event.image_path;
        if (guard_hand_over) {
            const QString frame = reference_frame(s, s.chain_heads.value(event.id));
            guard_record["reference_frame"] = u8(native(frame));
            const HandOverCorrection corrected = correct_hand_over(frame.isEmpty() ? reference : frame, input_image);
            s.log(u"Event %1: last frame colour-matched to the chain's start (\u0394E %2 before)"_s.arg(n).arg(
                corrected.record["correction"]["delta_e_before"].get<double>(), 0, 'f', 1));
            guard_record["hand_over"] = corrected.record;
            input_image = corrected.image;
        }
        const QString uploaded = slot.client.upload_image(input_image, u"input"_s, true, s.callbacks.cancel);
        ordered_json workflow = load_and_patch_workflow(s.project, event, uploaded);
        // Servers that share an output folder number their files independently; a name of the run's and
        // the event's own keeps two renders from ever writing the same file.
        patch_output_prefix(workflow, event_output_prefix(s.run_id, event.id));
        ordered_json sent;
        const QString prompt_id = submit_workflow(s, slot, workflow, event, uploaded, sent);
        {
            // Recorded before the wait: a run killed while the server renders finds the prompt again.
            const std::lock_guard lock(s.state_mutex);
            s.prompts.insert(event.id, {prompt_id, slot.url});
            write_prompt_records(s);
        }
        s.log(u"Submitted ComfyUI prompt: "_s + prompt_id);
        entry = wait_for_render(s, slot, slot.client, prompt_id, sent);
    }
    end_live_event(*slot.live);

    const QStringList files = output_files_from_history(*entry, s.output_root);
    const std::optional<QString> primary = choose_primary_video(files);
    if (!primary)
        throw Error(u"Event %1: output video not found."_s.arg(n));

    ScenarioEventResult result;
    result.event_id = event.id;
    result.workflow_path = event.workflow_path;
    result.input_image_path = native(input_image);
    result.used_previous_last_frame = event.use_previous_last_frame;
    for (const QString &file : files)
        result.output_files << native(file);
    result.primary_video_path = native(*primary);
    result.seam_guard = guard_record;
    if (auto it = s.chain_positions.constFind(event.id); it != s.chain_positions.constEnd()) {
        result.chain_id = it->first;
        result.chain_order = it->second;
    }
    int completed = 0;
    {
        const std::lock_guard lock(s.state_mutex);
        // A clip another event already has was written over by one of the two renders (servers sharing
        // an output folder, a save node that ignores its prefix): recording it twice would lose a clip
        // without a word.
        const QString clip = QDir::cleanPath(QDir::fromNativeSeparators(*primary));
        for (const ScenarioEventResult &other : s.results) {
            if (other.event_id == event.id ||
                QDir::cleanPath(QDir::fromNativeSeparators(other.primary_video_path))
                        .compare(clip, platform::is_windows() ? Qt::CaseInsensitive : Qt::CaseSensitive) != 0)
                continue;
            const int other_n = event_index(s.project.events, other.event_id) + 1;
            throw Error(u"Event %1: ComfyUI reported %2 as its clip, which is already the clip of event %3; the "
                        u"two renders wrote the same file."_s.arg(n)
                            .arg(native(*primary))
                            .arg(other_n));
        }
        s.results.push_back(result);
        s.event_seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - event_start).count());
        completed = int(s.results.size());
        write_checkpoint(s);
    }
    s.log(u"Event %1 complete: %2"_s.arg(n).arg(native(*primary)));
    s.progress(int(double(completed) / total * 80), u"Rendered %1/%2"_s.arg(completed).arg(total));
}

// What the chain join needs to know of its clips: whether all have the scenario's rate (stream copy),
// and their frames together (the join's progress). A clip that cannot be probed counts as not matching
// and adds no frames.
struct JoinProbe {
    bool rates_match = true;
    long long total_frames = 0;
};

JoinProbe probe_for_join(const QStringList &videos, int fps)
{
    JoinProbe probe{.rates_match = fps != 0};
    for (const QString &video : videos) {
        try {
            const VideoInfo info = get_video_info(video);
            probe.total_frames += info.total_frames;
            if (std::abs(info.fps - fps) >= 0.01)
                probe.rates_match = false;
        } catch (const std::exception &e) {
            logger()->warn("Probing {} for the chain join failed: {}", u8(video), e.what());
            probe.rates_match = false;
        }
    }
    return probe;
}

// The guarded join of one chain: each clip colour-matched to the reference (reference_frame, or the
// source image when that is missing) and repeated first frames left out, through one filter graph.
// False when no clip needs a change: the chain is then joined as without the guard. The clips' tables
// and frames live in a private temporary folder for the join's duration.
bool join_chain_seamlessly(RunSession &s, const QString &reference, const QStringList &videos,
                           const std::vector<ScenarioEventResult *> &members, const QString &output)
{
    QTemporaryDir work;
    if (!work.isValid())
        throw Error(u"Could not create a temporary folder: "_s + work.errorString());
    const SeamJoinPlan plan = plan_seamless_join(reference, videos, work.path(), debug_log, s.callbacks.cancel);
    int dropped = 0;
    for (size_t i = 0; i < members.size() && i < plan.records.size(); ++i) {
        ordered_json &record = members[i]->seam_guard;
        if (!record.is_object()) {
            record = ordered_json::object();
            record["reference_image"] = u8(native(s.chain_references.value(members[i]->event_id)));
        }
        record["reference_frame"] = u8(native(reference));
        record["join"] = plan.records[i];
        dropped += plan.clips[i].drop_first_frame ? 1 : 0;
    }
    if (!plan.needs_reencode()) {
        s.log(u"Seamless chains: the clips already match; joining without changes."_s);
        return false;
    }
    s.log(u"Seamless chains: %1 clip(s) colour-matched, %2 repeated first frame(s) left out."_s
              .arg(std::count_if(plan.clips.begin(), plan.clips.end(),
                                 [](const SeamClip &clip) { return !clip.lut_file.isEmpty(); }))
              .arg(dropped));
    const QString filter = seamless_join_filter(plan.clips, plan.with_audio);
    run_process(
        ffmpeg_args(seamless_join_arguments(plan.clips, filter, plan.with_audio, s.project.fps, native(output))),
        {.log = s.media_log_fn(), .cancel = s.callbacks.cancel, .timeout_seconds = CHAIN_JOIN_TIMEOUT_SECONDS});
    return true;
}

void join_chains(RunSession &s, QStringList &joined_outputs)
{
    const QString joined_folder = QDir(paths().output_dir).filePath(u"scenarios/joined"_s);
    const QString run_folder_name = QFileInfo(s.run_folder).fileName();
    for (const ChainInfo &chain : detect_last_frame_chains(s.project.events)) {
        if (!chain.auto_join)
            continue;
        std::vector<ScenarioEventResult *> members;
        QStringList videos;
        for (const QString &event_id : chain.event_ids) {
            for (ScenarioEventResult &result : s.results) {
                if (result.event_id == event_id && !result.primary_video_path.isEmpty()) {
                    members.push_back(&result);
                    videos << result.primary_video_path;
                    break;
                }
            }
        }
        if (videos.size() < 2)
            continue;

        if (!QDir().mkpath(joined_folder))
            throw Error(u"Could not create the folder %1"_s.arg(native(joined_folder)));
        const QString output = QDir(joined_folder).filePath(u"%1_%2_joined.mp4"_s.arg(run_folder_name, chain.chain_id));
        const QString list_file = output.left(output.size() - 4) + u".txt"_s;
        s.log(u"Auto-joining chain "_s + chain.chain_id);
        QString reference = s.seam_guard ? s.chain_references.value(chain.event_ids.front()) : QString();
        if (!reference.isEmpty()) {
            if (const QString frame = reference_frame(s, chain.event_ids.front()); !frame.isEmpty())
                reference = frame;
        }
        const QString step = u"Joining %1"_s.arg(chain.chain_id);
        s.progress(JOIN_PROGRESS_START, step);
        if (reference.isEmpty() || !join_chain_seamlessly(s, reference, videos, members, output)) {
            {
                QFile file(list_file);
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(concat_list_text(videos)) < 0)
                    throw Error(u"Could not write %1: %2"_s.arg(native(list_file), file.errorString()));
            }
            try {
                const JoinProbe probe = probe_for_join(videos, s.project.fps);
                run_process(ffmpeg_args(chain_join_arguments(native(list_file), native(output), probe.rates_match,
                                                             s.project.fps)),
                            {.log = s.media_log_fn(),
                             .cancel = s.callbacks.cancel,
                             .timeout_seconds = CHAIN_JOIN_TIMEOUT_SECONDS,
                             .progress =
                                 [&s, step](int percent, const QString &frames) {
                                     s.progress(JOIN_PROGRESS_START +
                                                    percent * (JOIN_PROGRESS_END - JOIN_PROGRESS_START) / 100,
                                                step + u": "_s + frames);
                                 },
                             .progress_total_frames = probe.total_frames});
            } catch (...) {
                QFile::remove(list_file);
                throw;
            }
            QFile::remove(list_file);
        }

        joined_outputs << native(output);
        int order = 0;
        for (ScenarioEventResult *member : members) {
            member->chain_id = chain.chain_id;
            member->chain_order = ++order;
            member->joined_output_path = native(output);
            member->represented_by_joined_output = true;
        }
    }
}

// Links path to target (a hard link where the file system allows one, else a copy); target does not exist.
void link_or_copy(const QString &path, const QString &target)
{
    std::error_code error;
    std::filesystem::create_hard_link(std::filesystem::path(path.toStdU16String()),
                                      std::filesystem::path(target.toStdU16String()), error);
    if (!error)
        return;
    if (!QFile::copy(path, target))
        throw Error(u"Could not copy %1 to %2"_s.arg(native(path), native(target)));
}

} // namespace

QString run_clips_folder(const QString &run_folder)
{
    return QDir(paths().output_dir).filePath(u"scenarios/joined/"_s + QFileInfo(run_folder).fileName());
}

QString write_run_clips(const QString &run_folder, const std::vector<ScenarioEventResult> &results)
{
    QStringList clips;
    for (const ScenarioEventResult &result : results) {
        const QString clip =
            result.represented_by_joined_output ? result.joined_output_path : result.primary_video_path;
        if (!clip.isEmpty() && !clips.contains(clip))
            clips << clip;
    }
    const QString folder = run_clips_folder(run_folder);
    if (!QDir().mkpath(folder))
        throw Error(u"Could not create the folder %1"_s.arg(native(folder)));
    // A resumed run may have written the folder before, with clips since rendered again under other
    // names: only this attempt's clips stay. (Encode Merge writes here only after the run is complete,
    // and a complete run is never resumed.)
    static const QRegularExpression numbered(u"^\\d{2,}_"_s);
    for (const QFileInfo &earlier : QDir(folder).entryInfoList(QDir::Files)) {
        if (numbered.match(earlier.fileName()).hasMatch())
            QFile::remove(earlier.filePath());
    }
    // Encode Merge sorts its clips by file name: the number keeps the scenario's order.
    const int digits = std::max(2, int(QString::number(clips.size()).size()));
    for (qsizetype i = 0; i < clips.size(); ++i) {
        const QString name =
            u"%1_%2"_s.arg(qlonglong(i + 1), digits, 10, QChar(u'0')).arg(QFileInfo(clips[i]).fileName());
        link_or_copy(clips[i], QDir(folder).filePath(name));
    }
    return native(folder);
}

namespace {

// A server error that another server may not have: no connection, a server-side failure (5xx), a render
// the server reported as failed or did not finish in time. A refused document (4xx), a missing output
// and a local failure (ffmpeg, files) would fail on every server.
bool is_server_failure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ComfyUIHttpError &e) {
        return e.status() >= 500;
    } catch (const HttpTransportError &) {
        return true;
    } catch (const ComfyUIError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString what_of(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

// Units of work in scenario order: each last-frame chain (its events need each other's last frames, so
// they stay on one server) and each event outside chains. Units whose events are all finished are left
// out.
std::vector<std::vector<size_t>> work_units(const RunSession &s)
{
    QHash<QString, size_t> index_of;
    for (size_t i = 0; i < s.project.events.size(); ++i)
        index_of.insert(s.project.events[i].id, i);
    std::vector<std::vector<size_t>> units;
    std::vector<bool> in_chain(s.project.events.size(), false);
    std::vector<std::pair<size_t, std::vector<size_t>>> ordered;
    for (const ChainInfo &chain : detect_last_frame_chains(s.project.events)) {
        std::vector<size_t> unit;
        for (const QString &id : chain.event_ids) {
            const size_t i = index_of.value(id);
            in_chain[i] = true;
            unit.push_back(i);
        }
        ordered.emplace_back(unit.front(), unit);
    }
    for (size_t i = 0; i < s.project.events.size(); ++i)
        if (!in_chain[i])
            ordered.emplace_back(i, std::vector<size_t>{i});
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &entry : ordered) {
        std::vector<size_t> &unit = entry.second;
        const bool open =
            std::any_of(unit.begin(), unit.end(), [&](size_t i) { return !s.result_of(s.project.events[i].id); });
        if (open)
            units.push_back(std::move(unit));
    }
    return units;
}

// The unit's prompts queued on a server that dropped out: the server that takes the unit next queues
// them afresh instead of asking the failed one about them first.
void forget_prompts_on(RunSession &s, const std::vector<size_t> &unit, const QString &url)
{
    const std::lock_guard lock(s.state_mutex);
    bool changed = false;
    for (const size_t index : unit) {
        const QString &id = s.project.events[index].id;
        if (auto it = s.prompts.find(id); it != s.prompts.end() && it->server == url) {
            s.prompts.erase(it);
            changed = true;
        }
    }
    if (changed)
        write_prompt_records(s);
}

// What the servers take from: units not yet taken, and what became of the run.
struct Dispatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> queue; // indexes into units
    int working = 0;          // units taken and neither finished nor given back
    int servers_left = 0;     // servers that have not dropped out
    std::exception_ptr failure;
    QStringList skipped; // "<url>: <reason>" of each server that could not be used
};

struct ServerPlan {
    QString url;
    bool primary = false; // the configured server: the starter app may bring it up
    QString starter_app;
    double startup_timeout_seconds = 0;
    bool check = false; // compare it with the workflows' needs before use
};

// Waits until an extra server is reachable and idle. Gives up (false) once the other servers have
// finished all the work, so a slow or absent extra server never holds up the end of the run.
bool wait_for_extra_server(const RunSession &s, const ServerSlot &slot, const ServerPlan &plan,
                           const std::function<bool()> &work_done)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(plan.startup_timeout_seconds));
    QString last_message;
    while (true) {
        if (s.cancelled())
            throw ComfyUIError(u"ComfyUI wait cancelled."_s);
        if (work_done())
            return false;
        const ComfyUIStatus status = slot.client.status();
        if (status.message != last_message) {
            s.log(u"%1: %2"_s.arg(plan.url, status.message));
            last_message = status.message;
        }
        if (status.reachable && status.ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            throw ComfyUIError(u"ComfyUI did not become ready within %1 seconds."_s.arg(plan.startup_timeout_seconds));
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(s.client_options.poll_interval, std::chrono::milliseconds(200)));
    }
}

// Brings the server up (or waits until it is idle) and, with several servers, checks that it has what
// the workflows need. Throws when it cannot be used; false when the work was done before it was ready.
bool prepare_server(const RunSession &s, ServerSlot &slot, const ServerPlan &plan, const WorkflowNeeds &needs,
                    const std::function<bool()> &work_done)
{
    if (plan.primary) {
        s.log(u"Waiting for ComfyUI"_s);
        slot.client.start_if_needed(plan.starter_app, plan.startup_timeout_seconds, s.callbacks.cancel, s.log_fn());
        s.log(u"ComfyUI ready"_s);
    } else {
        s.log(u"Waiting for ComfyUI at "_s + plan.url);
        if (!wait_for_extra_server(s, slot, plan, work_done))
            return false;
    }
    if (!plan.check)
        return true;
    slot.object_info = slot.client.get_json(u"/object_info"_s, OBJECT_INFO_TIMEOUT, s.callbacks.cancel);
    std::optional<std::set<std::string>> models;
    if (!needs.model_files.empty()) {
        // Older servers have no model listing; their models are then taken on trust.
        ordered_json folders;
        try {
            folders = slot.client.get_json(u"/models"_s, s.client_options.history_request_timeout, s.callbacks.cancel);
        } catch (const HttpTransportError &) {
            if (s.cancelled())
                throw;
        }
        if (folders.is_array()) {
            models.emplace();
            for (const ordered_json &folder : folders) {
                if (!folder.is_string())
                    continue;
                const QString name = qs(folder.get_ref<const std::string &>());
                const ordered_json files =
                    slot.client.get_json(u"/models/"_s + QString::fromLatin1(QUrl::toPercentEncoding(name)),
                                         s.client_options.history_request_timeout, s.callbacks.cancel);
                if (!files.is_array())
                    continue;
                for (const ordered_json &file : files)
                    if (file.is_string())
                        models->insert(u8(QString(qs(file.get_ref<const std::string &>())).replace(u'\\', u'/')));
            }
        }
    }
    const QString reason = server_unfit_reason(needs, *slot.object_info, models ? &*models : nullptr);
    if (!reason.isEmpty())
        throw Error(reason);
    return true;
}

// One server's share of the run: bring it up, then take units until none is left. A server that fails
// while others remain gives its unit back and drops out; the last server's failure ends the run.
void serve(RunSession &s, Dispatch &d, const std::vector<std::vector<size_t>> &units, const ServerPlan &plan,
           const WorkflowNeeds &needs, bool several)
{
    ServerSlot slot{.url = plan.url, .client = ComfyUIClient(plan.url, s.client_options), .object_info = {}};
    const auto work_done = [&d] {
        const std::lock_guard lock(d.mutex);
        return d.failure || (d.queue.empty() && d.working == 0);
    };
    try {
        if (!prepare_server(s, slot, plan, needs, work_done)) {
            const std::lock_guard lock(d.mutex);
            --d.servers_left;
            d.changed.notify_all();
            return;
        }
        // Open before the first prompt is queued, so that its first messages reach the run.
        const std::shared_ptr<LiveEvent> live = slot.live;
        slot.listener = std::make_unique<ComfyUIProgressListener>(
            slot.client.base_url(), slot.client.client_id(),
            ComfyUIProgressListenerOptions{
                .on_event = [&s, live](const ComfyUIEvent &event) { on_socket_event(s, *live, event); },
                .log = [&s, several,
                        url = plan.url](const QString &line) { s.log(several ? u"%1: %2"_s.arg(url, line) : line); }});
        slot.listener->wait_connected(SOCKET_CONNECT_WAIT);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (several && !s.cancelled())
            s.log(u"Skipping ComfyUI server %1: %2"_s.arg(plan.url, what_of(failure)));
        const std::lock_guard lock(d.mutex);
        d.skipped << u"%1: %2"_s.arg(plan.url, what_of(failure));
        --d.servers_left;
        if (!d.failure && (s.cancelled() || (d.servers_left == 0 && !d.queue.empty()))) {
            d.failure = several && !s.cancelled()
                            ? std::make_exception_ptr(
                                  Error(u"No ComfyUI server could render the scenario. "_s + d.skipped.join(u"; "_s)))
                            : failure;
        }
        d.changed.notify_all();
        return;
    }

    while (true) {
        size_t unit = 0;
        {
            std::unique_lock lock(d.mutex);
            while (!d.failure && d.queue.empty() && d.working > 0 && !s.cancelled())
                d.changed.wait_for(lock, std::chrono::milliseconds(100));
            if (!d.failure && s.cancelled())
                d.failure = std::make_exception_ptr(Error("Scenario cancelled."));
            if (d.failure || d.queue.empty()) {
                --d.servers_left;
                d.changed.notify_all();
                return;
            }
            unit = d.queue.front();
            d.queue.pop_front();
            ++d.working;
        }
        try {
            for (const size_t index : units[unit]) {
                if (!s.result_of(s.project.events[index].id))
                    render_event(s, slot, index);
            }
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            const bool server_fault = !s.cancelled() && is_server_failure(failure);
            const std::lock_guard lock(d.mutex);
            --d.working;
            --d.servers_left;
            if (server_fault && d.servers_left > 0 && !d.failure) {
                s.log(u"ComfyUI server %1 failed: %2; its work goes back to the queue."_s.arg(plan.url,
                                                                                              what_of(failure)));
                forget_prompts_on(s, units[unit], plan.url);
                d.queue.push_front(unit);
            } else if (!d.failure) {
                d.failure = failure;
            }
            d.changed.notify_all();
            return;
        }
        const std::lock_guard lock(d.mutex);
        --d.working;
        d.changed.notify_all();
    }
}

// Renders every unfinished event on the configured servers, each server pulling the next unit when it is
// free. Returns when all are rendered; throws the failure that ended the run.
void render_all(RunSession &s, const QStringList &urls, const QString &starter_app, double startup_timeout_seconds)
{
    const std::vector<std::vector<size_t>> units = work_units(s);
    if (units.empty())
        return;
    const bool several = urls.size() > 1;
    WorkflowNeeds needs;
    if (several) {
        QStringList seen;
        for (const auto &unit : units) {
            for (const size_t index : unit) {
                const QString &path = s.project.events[index].workflow_path;
                if (seen.contains(path))
                    continue;
                seen << path;
                if (const auto doc = read_json_file(path))
                    needs.add(*doc);
            }
        }
    }

    Dispatch d;
    for (size_t i = 0; i < units.size(); ++i)
        d.queue.push_back(i);
    d.servers_left = int(urls.size());
    std::vector<ServerPlan> plans;
    for (int i = 0; i < urls.size(); ++i) {
        plans.push_back({.url = urls[i],
                         .primary = i == 0,
                         .starter_app = i == 0 ? starter_app : QString(),
                         .startup_timeout_seconds = startup_timeout_seconds,
                         .check = several});
    }
    std::vector<std::thread> others;
    for (size_t i = 1; i < plans.size(); ++i)
        others.emplace_back([&, i] { serve(s, d, units, plans[i], needs, several); });
    serve(s, d, units, plans[0], needs, several);
    for (std::thread &thread : others)
        thread.join();

    if (d.failure)
        std::rethrow_exception(d.failure);
    if (!d.queue.empty())
        throw Error(u"No ComfyUI server could render the scenario. "_s + d.skipped.join(u"; "_s));
}

// Creates SCENARIO_RUNS_DIR/<safe name>_<run id> and returns (run id, folder). A folder that already
// exists belongs to another run started within the same second: the run waits for the next second and
// takes a fresh id rather than writing into that run's records. Creating the folder itself is the claim,
// so two processes cannot both take one id.
std::pair<QString, QString> claim_run_folder(const QString &safe_name, const std::function<QDateTime()> &now,
                                             const CancelFlag *cancel)
{
    const QString runs_dir = paths().scenario_runs_dir;
    if (!QDir().mkpath(runs_dir))
        throw Error(u"Could not create the folder %1"_s.arg(native(runs_dir)));
    QString previous_id;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QDateTime start = now();
        const QString run_id = scenario_run_id(start);
        if (run_id != previous_id) {
            const QString folder = QDir(runs_dir).filePath(safe_name + u'_' + run_id);
            if (QDir().mkdir(folder))
                return {run_id, folder};
            if (!QFileInfo(folder).isDir())
                throw Error(u"Could not create the folder %1"_s.arg(native(folder)));
            previous_id = run_id;
        }
        if (cancel && cancel->is_set())
            throw Error("Scenario cancelled.");
        // Until just past the next whole second.
        const int wait_ms = 1000 - start.time().msec() + 5;
        QThread::msleep(qBound(5, wait_ms, 1005));
    }
    throw Error(u"Could not find a free run folder for %1"_s.arg(safe_name));
}

} // namespace

// ---- ScenarioRunner

ScenarioRunner::ScenarioRunner(SettingsStore &store, ScenarioRunnerOptions options)
    : m_store(store), m_options(std::move(options))
{
}

QDateTime ScenarioRunner::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTime();
}

std::vector<PreflightIssue> ScenarioRunner::preflight(const ScenarioProject &project) const
{
    std::vector<PreflightIssue> issues;
    const auto error = [&](const QString &message) { issues.push_back({u"error"_s, message}); };

    for (const QString &message : scenario_setting_errors(project))
        error(message);

    const QString root = m_store.get_string(keys::settings::COMFYUI_ROOT);
    if (root.isEmpty() || !QFileInfo(root).isDir())
        error(u"Configured ComfyUI root folder was not found."_s);
    else if (!QFileInfo(QDir(root).filePath(u"models"_s)).isDir())
        error(u"Configured ComfyUI root has no models directory."_s);

    const Wan22Registry registry = load_registry();
    if (const ModelProfile *model = registry.models.find(project.model_id); !model)
        error(u"Selected WAN model is not recognized: "_s + project.model_id);
    else if (model->task != u"i2v"_s && model->task != u"ti2v"_s)
        error(u"Selected model does not support image-to-video: "_s + model->display_name);

    const ordered_json inventory = m_store.get(keys::settings::RESOURCE_PATHS);
    if (inventory.is_object()) {
        if (auto models = inventory.find("models"); models != inventory.end() && models->is_array()) {
            for (const ordered_json &entry : *models) {
                if (!entry.is_object() || json_text_field(entry, "model_id") != project.model_id)
                    continue;
                const QString state = json_text_field(entry, "state");
                if (state != u"Installed"_s)
                    error(u"Selected WAN model is %1; scan and resolve dependencies."_s.arg(
                        state.isEmpty() ? u"not ready"_s : state));
            }
        }
    }

    if (project.fps != DEFAULT_FPS)
        issues.push_back({u"info"_s, u"Scenario output uses %1 FPS instead of the application default of 18 FPS."_s.arg(
                                         project.fps)});
    if (qint64(project.width) * project.height >= 829440 && project.frame_count >= 121)
        issues.push_back(
            {u"warning"_s, u"High pixel-count/length render: confirm GPU VRAM, system RAM, and offload settings."_s});

    if (project.events.empty())
        error(u"Scenario has no events."_s);
    for (const QString &message : validate_event_structure(project.events))
        error(message);
    for (size_t i = 0; i < project.events.size(); ++i) {
        const ScenarioEvent &event = project.events[i];
        const int n = int(i) + 1;
        if (event.workflow_path.isEmpty() || !QFileInfo(event.workflow_path).isFile())
            error(u"Event %1: workflow file not found."_s.arg(n));
        if (!event.use_previous_last_frame && (event.image_path.isEmpty() || !QFileInfo(event.image_path).isFile()))
            error(u"Event %1: source image not found."_s.arg(n));
    }
    return issues;
}

QStringList ScenarioRunner::validate(const ScenarioProject &project) const
{
    QStringList errors;
    for (const PreflightIssue &issue : preflight(project))
        if (issue.severity == u"error"_s)
            errors << issue.message;
    return errors;
}

ScenarioRunResult ScenarioRunner::run(const ScenarioProject &project, const ScenarioRunCallbacks &callbacks)
{
    const QStringList errors = validate(project);
    if (!errors.isEmpty())
        throw Error(errors.join(u'\n'));

    const auto clock = [this] { return now(); };
    const auto [run_id, run_folder] = claim_run_folder(safe_scenario_name(project.name), clock, callbacks.cancel);
    return execute(project, {.run_id = run_id, .run_folder = run_folder, .finished = {}, .prompts = {}}, callbacks);
}

ScenarioRunResult ScenarioRunner::resume(const ScenarioProject &project, const QString &checkpoint_path,
                                         const ScenarioRunCallbacks &callbacks)
{
    const ordered_json checkpoint = load_checkpoint(checkpoint_path);
    if (const QString refusal = resume_refusal(checkpoint, project); !refusal.isEmpty())
        throw Error(refusal);
    const QString run_folder = QFileInfo(checkpoint_path).absolutePath();
    const QString metadata_path = QDir(run_folder).filePath(u"metadata.json"_s);
    if (QFileInfo::exists(metadata_path))
        throw Error(u"This run is already complete: "_s + native(metadata_path));
    const QStringList errors = validate(project);
    if (!errors.isEmpty())
        throw Error(errors.join(u'\n'));

    // The run id is the end of the run folder's name ("<safe name>_20250301_143005").
    const QString folder_name = QFileInfo(run_folder).fileName();
    static const QRegularExpression RUN_ID(u"(\\d{8}_\\d{6})$"_s);
    const QRegularExpressionMatch match = RUN_ID.match(folder_name);
    const QString run_id = match.hasMatch() ? match.captured(1) : scenario_run_id(now());

    // Finished events whose clips are still there; an event listed twice counts once.
    QSet<QString> event_ids;
    for (const ScenarioEvent &event : project.events)
        event_ids.insert(event.id);
    std::vector<ScenarioEventResult> finished;
    QSet<QString> taken;
    for (const ordered_json &item : checkpoint["events"]) {
        const ScenarioEventResult result = ScenarioEventResult::from_json(item);
        if (!event_ids.contains(result.event_id) || taken.contains(result.event_id))
            continue;
        if (result.primary_video_path.isEmpty() || !QFileInfo(result.primary_video_path).isFile())
            continue;
        taken.insert(result.event_id);
        finished.push_back(result);
    }
    if (callbacks.log) {
        callbacks.log(u"Resuming run %1: %2 of %3 events already rendered"_s.arg(run_id)
                          .arg(finished.size())
                          .arg(project.events.size()));
    }
    return execute(project,
                   {.run_id = run_id,
                    .run_folder = run_folder,
                    .finished = std::move(finished),
                    .prompts = read_prompt_records(run_folder)},
                   callbacks);
}

ScenarioRunResult ScenarioRunner::execute(const ScenarioProject &project, const RunStart &start,
                                          const ScenarioRunCallbacks &callbacks)
{
    const QString last_frames_folder = QDir(paths().output_dir).filePath(u"scenarios/last_frames/"_s + start.run_id);

    const QString root = m_store.get_string(keys::settings::COMFYUI_ROOT);
    const QString root_output = root.isEmpty() ? QString() : QDir(root).filePath(u"output"_s);

    RunSession s(project, callbacks);
    s.client_options = m_options.client;
    const double silence = m_store.get_double(keys::scenarios::SERVER_SILENCE_SECONDS);
    if (silence > 0)
        s.client_options.silence_limit = std::chrono::milliseconds(qint64(std::min(silence, 1e9) * 1000));
    s.now = [this] { return now(); };
    s.run_id = start.run_id;
    s.run_folder = start.run_folder;
    s.last_frames_folder = last_frames_folder;
    s.output_root = !root_output.isEmpty() && QFileInfo(root_output).isDir() ? root_output : paths().output_dir;
    s.render_timeout_seconds = double(m_store.get_int(keys::scenarios::RENDER_TIMEOUT_SECONDS));
    s.results = start.finished;
    for (auto it = start.prompts.constBegin(); it != start.prompts.constEnd(); ++it)
        s.prompts.insert(it.key(), {it->first, it->second});

    ScenarioRunResult result;
    result.run_id = start.run_id;
    result.scenario_name = project.name;

    if (callbacks.dry_run) {
        s.log(u"Dry run: validation complete."_s);
        return result;
    }

    s.seam_guard = m_store.get_bool(keys::scenarios::SEAM_GUARD);
    for (const ChainInfo &chain : detect_last_frame_chains(project.events)) {
        QString reference;
        if (const qsizetype first = event_index(project.events, chain.event_ids.front()); first >= 0)
            reference = project.events[size_t(first)].image_path;
        for (int i = 0; i < chain.event_ids.size(); ++i) {
            s.chain_positions.insert(chain.event_ids.at(i), {chain.chain_id, i + 1});
            s.chain_heads.insert(chain.event_ids.at(i), chain.event_ids.front());
            if (!reference.isEmpty())
                s.chain_references.insert(chain.event_ids.at(i), reference);
        }
    }
    {
        // Written before any server is contacted, so even a run stopped during its first event can be
        // resumed from its folder.
        const std::lock_guard lock(s.state_mutex);
        write_checkpoint(s);
    }

    render_all(s, comfyui_server_urls(m_store), m_store.get_string(keys::settings::COMFYUI_STARTER_APP).trimmed(),
               double(m_store.get_int(keys::scenarios::STARTUP_TIMEOUT_SECONDS)));

    // Events finish in any order across servers; the joins and the metadata list them in scenario order.
    QHash<QString, qsizetype> position;
    for (size_t i = 0; i < project.events.size(); ++i)
        position.insert(project.events[i].id, qsizetype(i));
    std::stable_sort(s.results.begin(), s.results.end(),
                     [&](const ScenarioEventResult &a, const ScenarioEventResult &b) {
                         return position.value(a.event_id) < position.value(b.event_id);
                     });

    join_chains(s, result.joined_outputs);
    result.clips_folder = write_run_clips(s.run_folder, s.results);

    const QString metadata_path = QDir(s.run_folder).filePath(u"metadata.json"_s);
    ordered_json run = ordered_json::object();
    run["run_id"] = u8(s.run_id);
    run["scenario_name"] = u8(project.name);
    run["created_at"] = u8(timestamp_text(now()));
    run["joined_outputs"] = string_array(result.joined_outputs);
    run["encode_ran"] = false;
    run["events"] = results_array(s.results);
    ordered_json metadata = ordered_json::object();
    metadata["schema_version"] = RUN_METADATA_SCHEMA_VERSION;
    metadata["scenario"] = project.to_dict(now());
    metadata["run"] = std::move(run);
    // Encode Merge may be scanning the runs folder at this moment: it must see no file or a whole one.
    write_json_file_atomic(metadata_path, metadata);
    s.log(u"Scenario metadata saved: "_s + native(metadata_path));

    if (project.run_encode_after) {
        s.log(u"Run encode tab after scenario is enabled. Encode/Merge source folder: "_s + result.clips_folder);
        m_store.set(keys::encode_merge::SOURCE_FOLDER, u8(result.clips_folder));
    }

    result.metadata_path = native(metadata_path);
    result.event_results = s.results;
    result.encode_ran = false;
    s.progress(100, u"Scenario complete"_s);
    s.log(u"Scenario complete"_s);
    return result;
}

// ---- checkpoints

ordered_json load_checkpoint(const QString &path)
{
    const auto doc = read_json_file(path);
    if (!doc)
        throw Error(u"Could not load scenario checkpoint: %1"_s.arg(QDir::toNativeSeparators(path)));
    if (!doc->is_object() || !doc->contains("events") || !doc->at("events").is_array())
        throw Error("Scenario checkpoint is invalid.");
    return *doc;
}

QString resume_refusal(const ordered_json &checkpoint, const ScenarioProject &project)
{
    auto stored_doc = checkpoint.find("scenario");
    if (stored_doc == checkpoint.end() || !stored_doc->is_object())
        return u"Cannot resume: the checkpoint holds no scenario."_s;
    // Both sides go through the reader, so a legacy repair made on loading is no change.
    const ScenarioProject stored = ScenarioProject::from_dict(*stored_doc);
    if (stored.to_dict()["events"] != project.to_dict()["events"])
        return u"Cannot resume: the scenario's events changed since the checkpoint was written. Run it again "
               u"instead."_s;
    if (stored.width != project.width || stored.height != project.height || stored.frame_count != project.frame_count ||
        stored.fps != project.fps || stored.model_id != project.model_id)
        return u"Cannot resume: the scenario's size, frame count, frame rate or model changed since the checkpoint "
               u"was written. Run it again instead."_s;
    return {};
}

ScenarioProject checkpoint_scenario(const ordered_json &checkpoint)
{
    ScenarioProject stored;
    if (auto it = checkpoint.find("scenario"); it != checkpoint.end() && it->is_object())
        stored = ScenarioProject::from_dict(*it);
    if (!stored.current_path.isEmpty() && QFileInfo(stored.current_path).isFile()) {
        try {
            return load_scenario(stored.current_path);
        } catch (const std::exception &e) {
            logger()->warn("Could not read {}; resuming from the checkpoint's copy: {}", u8(stored.current_path),
                           e.what());
        }
    }
    return stored;
}

QString unfinished_run_checkpoint(const ScenarioProject &project)
{
    if (project.current_path.isEmpty())
        return {};
    const QString own = QFileInfo(project.current_path).absoluteFilePath();
    QDir runs(paths().scenario_runs_dir);
    QString newest;
    QDateTime newest_time;
    for (const QFileInfo &folder : runs.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString checkpoint_path = QDir(folder.filePath()).filePath(u"checkpoint.json"_s);
        const QFileInfo checkpoint_file(checkpoint_path);
        if (!checkpoint_file.isFile() || QFileInfo::exists(QDir(folder.filePath()).filePath(u"metadata.json"_s)))
            continue;
        if (!newest.isEmpty() && checkpoint_file.lastModified() <= newest_time)
            continue;
        const auto doc = read_json_file(checkpoint_path);
        if (!doc || !doc->is_object() || !doc->contains("scenario") || !(*doc)["scenario"].is_object())
            continue;
        const QString stored_path = json_text_field((*doc)["scenario"], "current_path");
        if (stored_path.isEmpty() || QFileInfo(stored_path).absoluteFilePath() != own)
            continue;
        if (!resume_refusal(*doc, project).isEmpty())
            continue;
        newest = checkpoint_path;
        newest_time = checkpoint_file.lastModified();
    }
    return newest;
}

} // namespace quorrin
