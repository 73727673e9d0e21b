#include "quorrin/engine/scenarios/scenario_runner.h"

#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

auto logger()
{
    static auto instance = get_logger("scenarios");
    return instance;
}

// A server with many custom node packs describes thousands of nodes: several megabytes of JSON.
constexpr std::chrono::seconds OBJECT_INFO_TIMEOUT{60};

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

// Everything one run shares between its steps. The per-event step reads and extends it, so a run can
// start at any event once `results` and `previous_video` hold what the earlier events produced.
struct RunSession {
    const ScenarioProject &project;
    const ScenarioRunCallbacks &callbacks;
    ComfyUIClient client;
    QString run_id;
    QString run_folder;
    QString last_frames_folder;
    QString output_root;
    double render_timeout_seconds = 0;
    QHash<QString, std::pair<QString, int>> chain_positions; // event id -> (chain id, 1-based order)
    std::vector<ScenarioEventResult> results;
    QString previous_video;
    // The server's node definitions, fetched the first time a workflow has to be converted.
    std::optional<ordered_json> object_info;

    void log(const QString &line) const
    {
        logger()->info("{}", u8(line));
        if (callbacks.log)
            callbacks.log(line);
    }
    void progress(int percent, const QString &text) const
    {
        if (callbacks.progress)
            callbacks.progress(percent, text);
    }
    bool cancelled() const { return callbacks.cancel && callbacks.cancel->is_set(); }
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

QString last_frame_of(const RunSession &s)
{
    if (s.previous_video.isEmpty() || !QFileInfo(s.previous_video).isFile())
        throw Error("Cannot use previous last frame because the previous video is missing.");
    const QString output =
        QDir(s.last_frames_folder).filePath(QFileInfo(s.previous_video).completeBaseName() + u"_last_frame.png"_s);
    s.log(u"Extracting previous last frame"_s);
    run_process(ffmpeg_args("-y", "-sseof", "-0.1", "-i", native(s.previous_video), "-vframes", "1", native(output)),
                {.log = s.callbacks.log, .cancel = s.callbacks.cancel, .timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS});
    if (!QFileInfo(output).isFile())
        throw Error("Last-frame extraction failed.");
    return output;
}

void write_checkpoint(const RunSession &s, const QDateTime &now)
{
    ordered_json doc = ordered_json::object();
    doc["schema_version"] = CHECKPOINT_SCHEMA_VERSION;
    doc["scenario"] = s.project.to_dict(now);
    doc["completed_events"] = s.results.size();
    doc["total_events"] = s.project.events.size();
    doc["events"] = results_array(s.results);
    doc["updated_at"] = u8(timestamp_text(now));
    write_json_file_atomic(QDir(s.run_folder).filePath(u"checkpoint.json"_s), doc);
}

// Queues the patched editor-form workflow. A stock ComfyUI server only queues the API form and refuses
// the editor form with an HTTP error (400, or 500 when the document starts with a number); the workflow
// is then converted with the server's node definitions, patched again by class and input name (values
// kept inside subgraphs or behind primitives escape the editor-form edits) and queued once more.
QString submit_workflow(RunSession &s, const ordered_json &workflow, const ScenarioEvent &event,
                        const QString &uploaded)
{
    try {
        return s.client.submit_prompt(workflow);
    } catch (const ComfyUIHttpError &refusal) {
        if (!is_editor_workflow(workflow))
            throw;
        logger()->info("Editor form refused: {}", refusal.what());
    }
    s.log(u"ComfyUI refused the editor form; submitting the converted API form."_s);
    if (!s.object_info)
        s.object_info = s.client.get_json(u"/object_info"_s, OBJECT_INFO_TIMEOUT, s.callbacks.cancel);
    ordered_json prompt = editor_to_api_workflow(workflow, *s.object_info);
    patch_wan22_i2v_api_workflow(prompt, uploaded, event.positive_prompt.trimmed(), event.negative_prompt.trimmed(),
                                 s.project.width, s.project.height, s.project.frame_count, s.project.fps);
    return s.client.submit_prompt(prompt);
}

// Renders event `index` (0-based) and appends its result. Needs the results of the events above it in
// the session (a dependent event continues from previous_video).
void render_event(RunSession &s, size_t index, const std::function<QDateTime()> &now)
{
    const ScenarioEvent &event = s.project.events.at(index);
    const int n = int(index) + 1;
    const int total = int(s.project.events.size());
    if (s.cancelled())
        throw Error("Scenario cancelled.");
    s.progress(int(double(n - 1) / total * 80), u"Rendering event %1/%2"_s.arg(n).arg(total));
    s.log(u"Rendering event %1 of %2"_s.arg(n).arg(total));

    const QString input_image = event.use_previous_last_frame ? last_frame_of(s) : event.image_path;
    const QString uploaded = s.client.upload_image(input_image, u"input"_s, true);
    const ordered_json workflow = load_and_patch_workflow(s.project, event, uploaded);
    const QString prompt_id = submit_workflow(s, workflow, event, uploaded);
    s.log(u"Submitted ComfyUI prompt: "_s + prompt_id);

    const ordered_json entry =
        s.client.wait_for_history(prompt_id, s.render_timeout_seconds, s.callbacks.cancel, s.callbacks.log);
    const QStringList files = output_files_from_history(entry, s.output_root);
    const std::optional<QString> primary = choose_primary_video(files);
    if (!primary)
        throw Error(u"Event %1: output video not found."_s.arg(n));
    s.previous_video = *primary;

    ScenarioEventResult result;
    result.event_id = event.id;
    result.workflow_path = event.workflow_path;
    result.input_image_path = native(input_image);
    result.used_previous_last_frame = event.use_previous_last_frame;
    for (const QString &file : files)
        result.output_files << native(file);
    result.primary_video_path = native(*primary);
    if (auto it = s.chain_positions.constFind(event.id); it != s.chain_positions.constEnd()) {
        result.chain_id = it->first;
        result.chain_order = it->second;
    }
    s.results.push_back(result);

    write_checkpoint(s, now());
    s.log(u"Event %1 complete: %2"_s.arg(n).arg(native(*primary)));
    s.progress(int(double(n) / total * 80), u"Rendered %1/%2"_s.arg(n).arg(total));
}

bool rates_match(const QStringList &videos, int fps)
{
    if (fps == 0)
        return false;
    for (const QString &video : videos) {
        try {
            if (std::abs(get_video_info(video).fps - fps) >= 0.01)
                return false;
        } catch (const std::exception &e) {
            logger()->warn("Probing {} for the chain join failed: {}", u8(video), e.what());
            return false;
        }
    }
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
        {
            QFile file(list_file);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(concat_list_text(videos)) < 0)
                throw Error(u"Could not write %1: %2"_s.arg(native(list_file), file.errorString()));
        }
        try {
            const bool same_rate = rates_match(videos, s.project.fps);
            run_process(
                ffmpeg_args(chain_join_arguments(native(list_file), native(output), same_rate, s.project.fps)),
                {.log = s.callbacks.log, .cancel = s.callbacks.cancel, .timeout_seconds = CHAIN_JOIN_TIMEOUT_SECONDS});
        } catch (...) {
            QFile::remove(list_file);
            throw;
        }
        QFile::remove(list_file);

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
    const QString last_frames_folder = QDir(paths().output_dir).filePath(u"scenarios/last_frames/"_s + run_id);
    if (!QDir().mkpath(last_frames_folder))
        throw Error(u"Could not create the folder %1"_s.arg(native(last_frames_folder)));

    const QString root = m_store.get_string(keys::settings::COMFYUI_ROOT);
    const QString root_output = root.isEmpty() ? QString() : QDir(root).filePath(u"output"_s);
    QString url = m_store.get_string(keys::settings::COMFYUI_API_URL).trimmed();
    if (url.isEmpty())
        url = QString::fromLatin1(DEFAULT_COMFYUI_URL);

    RunSession s{.project = project,
                 .callbacks = callbacks,
                 .client = ComfyUIClient(url, m_options.client),
                 .run_id = run_id,
                 .run_folder = run_folder,
                 .last_frames_folder = last_frames_folder,
                 .output_root =
                     !root_output.isEmpty() && QFileInfo(root_output).isDir() ? root_output : paths().output_dir,
                 .render_timeout_seconds = double(m_store.get_int(keys::scenarios::RENDER_TIMEOUT_SECONDS)),
                 .chain_positions = {},
                 .results = {},
                 .previous_video = {},
                 .object_info = {}};

    ScenarioRunResult result;
    result.run_id = run_id;
    result.scenario_name = project.name;

    if (callbacks.dry_run) {
        s.log(u"Dry run: validation complete."_s);
        return result;
    }

    s.log(u"Waiting for ComfyUI"_s);
    s.client.start_if_needed(m_store.get_string(keys::settings::COMFYUI_STARTER_APP).trimmed(),
                             double(m_store.get_int(keys::scenarios::STARTUP_TIMEOUT_SECONDS)), callbacks.cancel,
                             callbacks.log);
    s.log(u"ComfyUI ready"_s);

    for (const ChainInfo &chain : detect_last_frame_chains(project.events)) {
        for (int i = 0; i < chain.event_ids.size(); ++i)
            s.chain_positions.insert(chain.event_ids.at(i), {chain.chain_id, i + 1});
    }

    for (size_t i = 0; i < project.events.size(); ++i)
        render_event(s, i, clock);

    join_chains(s, result.joined_outputs);

    const QString metadata_path = QDir(run_folder).filePath(u"metadata.json"_s);
    ordered_json run = ordered_json::object();
    run["run_id"] = u8(run_id);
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
        s.log(u"Run encode tab after scenario is enabled. Configure and run Encode/Merge from the joined output "
              u"folder if needed."_s);
        m_store.set(keys::encode_merge::SOURCE_FOLDER,
                    u8(native(QDir(paths().output_dir).filePath(u"scenarios/joined"_s))));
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

} // namespace quorrin
