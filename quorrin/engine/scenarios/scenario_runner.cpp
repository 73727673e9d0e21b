// The runner's sequence: the preflight, a run's folder and records started, the renders spread over
// the servers (render_dispatch), the chain joins, the run's clip folder and the metadata; and a resume
// that continues a stopped run in its own folder. The steps live beside this file (runner_internal.h).
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/chain_joins.h"
#include "quorrin/engine/scenarios/render_dispatch.h"
#include "quorrin/engine/scenarios/run_records.h"
#include "quorrin/engine/scenarios/runner_internal.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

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

// The id has a resolution of one second, so two runs can ask for the same one; claim_run_folder
// settles that. Its shape, eight digits, an underscore and six digits, is what resume matches at
// the end of the folder name, so the two must change together.
QString scenario_run_id(const QDateTime &start)
{
    return start.toLocalTime().toString(u"yyyyMMdd_HHmmss"_s);
}

namespace runner {
namespace {

// Creates SCENARIO_RUNS_DIR/<safe name>_<run id> and returns (run id, folder). A folder that already
// exists belongs to another run started within the same second: the run waits for the next second and
// takes a fresh id rather than writing into that run's records. Creating the folder itself is the claim,
// so two processes cannot both take one id.
std::pair<QString, QString> claim_run_folder(const QString &safe_name, const std::function<QDateTime()> &now,
                                             const CancelFlag *cancel)
{
    const QString runs_dir = paths().scenario_runs_dir;
    // The later mkdir creates a single level, so the parent folders must exist first. mkpath also
    // succeeds when they are already there.
    if (!QDir().mkpath(runs_dir))
        throw Error(u"Could not create the folder %1"_s.arg(native(runs_dir)));
    QString previous_id;
    // The limit ends the loop with an Error even when the clock handed in never moves on.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QDateTime start = now();
        const QString run_id = scenario_run_id(start);
        // An id already found taken is not tried again; while the clock still shows the same
        // second the loop just waits once more.
        if (run_id != previous_id) {
            const QString folder = QDir(runs_dir).filePath(safe_name + u'_' + run_id);
            // mkdir reports false both for a folder that exists and for a real failure such as
            // missing rights. The isDir test after it tells them apart: an existing folder means
            // waiting for another id, anything else is an error.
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
        // At 250 ms into the second the wait is 1000 - 250 + 5 = 755 ms; the extra 5 ms carry the
        // wake-up past the boundary. Cancellation is read before the sleep, so a request made
        // during it is noticed up to about a second later.
        QThread::msleep(qBound(5, wait_ms, 1005));
    }
    throw Error(u"Could not find a free run folder for %1"_s.arg(safe_name));
}

} // namespace
} // namespace runner

// ---- ScenarioRunner

ScenarioRunner::ScenarioRunner(SettingsStore &store, ScenarioRunnerOptions options)
    : m_store(store), m_options(std::move(options))
{
}

QDateTime ScenarioRunner::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTime();
}

// Collects issues instead of stopping at the first, so the user sees all messages at once. It
// creates nothing on disk; run and resume both rely on it, through validate, before they start
// work.
std::vector<PreflightIssue> ScenarioRunner::preflight(const ScenarioProject &project) const
{
    std::vector<PreflightIssue> issues;
    const auto error = [&](const QString &message) { issues.push_back({u"error"_s, message}); };

    for (const QString &message : scenario_setting_errors(project))
        error(message);

    const QString root = m_store.get_string(keys::settings::COMFYUI_ROOT);
    // The branches are chained so that a missing root gives one message and not a second one about
    // its models folder.
    if (root.isEmpty() || !QFileInfo(root).isDir())
        error(u"Configured ComfyUI root folder was not found."_s);
    else if (!QFileInfo(QDir(root).filePath(u"models"_s)).isDir())
        error(u"Configured ComfyUI root has no models directory."_s);

    const Wan22Registry registry = load_registry();
    // The pointer declared in the condition stays in scope for the else branch, which is reached
    // only when the model was found, so reading its task there is valid.
    if (const ModelProfile *model = registry.models.find(project.model_id); !model)
        error(u"Selected WAN model is not recognized: "_s + project.model_id);
    else if (model->task != u"i2v"_s && model->task != u"ti2v"_s)
        error(u"Selected model does not support image-to-video: "_s + model->display_name);

    const ordered_json inventory = m_store.get(keys::settings::RESOURCE_PATHS);
    // The inventory is optional: when it is missing, has another shape or does not list the model,
    // no issue is raised. An entry for the model blocks the run unless its state is exactly
    // "Installed".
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
    // The cast comes before the multiplication so that large sizes cannot overflow int. The limit
    // is inclusive: 1080 x 768 is exactly 829440 pixels, so with 121 frames that size already
    // brings the warning, while 120 frames do not.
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
        // A dependent event takes its picture from the clip before it, which does not exist yet at
        // this point, so its image path is not checked.
        if (!event.use_previous_last_frame && (event.image_path.isEmpty() || !QFileInfo(event.image_path).isFile()))
            error(u"Event %1: source image not found."_s.arg(n));
    }
    return issues;
}

QStringList ScenarioRunner::validate(const ScenarioProject &project) const
{
    // Warnings and infos are dropped here, which is why they never stop a run.
    QStringList errors;
    for (const PreflightIssue &issue : preflight(project))
        if (issue.severity == u"error"_s)
            errors << issue.message;
    return errors;
}

ScenarioRunResult ScenarioRunner::run(const ScenarioProject &project, const ScenarioRunCallbacks &callbacks)
{
    // Validation comes before the folder is claimed, so a refused scenario leaves no empty run
    // folder behind.
    const QStringList errors = validate(project);
    if (!errors.isEmpty())
        throw Error(errors.join(u'\n'));

    const auto clock = [this] { return now(); };
    const auto [run_id, run_folder] =
        runner::claim_run_folder(safe_scenario_name(project.name), clock, callbacks.cancel);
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
    // The metadata is written after the renders, joins and clip folder, so its presence marks a
    // run with nothing left to continue.
    if (QFileInfo::exists(metadata_path))
        throw Error(u"This run is already complete: "_s + runner::native(metadata_path));
    // The files are checked again because workflows or images may have gone since the run was
    // stopped.
    const QStringList errors = validate(project);
    if (!errors.isEmpty())
        throw Error(errors.join(u'\n'));

    // The run id is the end of the run folder's name ("<safe name>_20250301_143005").
    const QString folder_name = QFileInfo(run_folder).fileName();
    // The anchor at the end keeps digits in the scenario name from being taken for the id:
    // "Take_20240101_120000_20250301_143005" gives "20250301_143005".
    static const QRegularExpression RUN_ID(u"(\\d{8}_\\d{6})$"_s);
    const QRegularExpressionMatch match = RUN_ID.match(folder_name);
    // A folder whose name no longer ends in an id still resumes in place, but under a new id taken
    // from the clock, which also changes the last-frames folder and the id in the session.
    const QString run_id = match.hasMatch() ? match.captured(1) : scenario_run_id(now());

    // Finished events whose clips are still there; an event listed twice counts once.
    QSet<QString> event_ids;
    for (const ScenarioEvent &event : project.events)
        event_ids.insert(event.id);
    std::vector<ScenarioEventResult> finished;
    QSet<QString> taken;
    // load_checkpoint has already made sure that "events" is an array; the const operator[] used
    // here does not handle a missing key.
    for (const ordered_json &item : checkpoint["events"]) {
        const ScenarioEventResult result = ScenarioEventResult::from_json(item);
        if (!event_ids.contains(result.event_id) || taken.contains(result.event_id))
            continue;
        // An event whose clip has gone is left out of the finished list and so counts as still to
        // be rendered.
        if (result.primary_video_path.isEmpty() || !QFileInfo(result.primary_video_path).isFile())
            continue;
        // The id is marked only after the clip was found, so a record with a missing clip does not
        // hide a later record of the same event that is usable.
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
                    .prompts = runner::read_prompt_records(run_folder)},
                   callbacks);
}

// Shared by run and resume, which differ only in the RunStart they pass: a new run has no finished
// events and no prompts. There is no handler here, so an Error from a step skips the rest,
// including the metadata, and the folder stays resumable.
ScenarioRunResult ScenarioRunner::execute(const ScenarioProject &project, const RunStart &start,
                                          const ScenarioRunCallbacks &callbacks)
{
    const QString last_frames_folder = QDir(paths().output_dir).filePath(u"scenarios/last_frames/"_s + start.run_id);

    const QString root = m_store.get_string(keys::settings::COMFYUI_ROOT);
    const QString root_output = root.isEmpty() ? QString() : QDir(root).filePath(u"output"_s);

    runner::RunSession s(project, callbacks);
    s.client_options = m_options.client;
    const double silence = m_store.get_double(keys::scenarios::SERVER_SILENCE_SECONDS);
    // Zero or a negative setting keeps the limit from the client options. The cap at 1e9 seconds
    // is applied before the conversion so that the milliseconds fit in qint64; 2.5 becomes 2500
    // ms.
    if (silence > 0)
        s.client_options.silence_limit = std::chrono::milliseconds(qint64(std::min(silence, 1e9) * 1000));
    s.now = [this] { return now(); };
    s.run_id = start.run_id;
    s.run_folder = start.run_folder;
    s.last_frames_folder = last_frames_folder;
    // Without an output folder under the ComfyUI root, the application's own output folder is
    // used.
    s.output_root = !root_output.isEmpty() && QFileInfo(root_output).isDir() ? root_output : paths().output_dir;
    s.render_timeout_seconds = double(m_store.get_int(keys::scenarios::RENDER_TIMEOUT_SECONDS));
    s.results = start.finished;
    for (auto it = start.prompts.constBegin(); it != start.prompts.constEnd(); ++it)
        s.prompts.insert(it.key(), {it->first, it->second});

    ScenarioRunResult result;
    result.run_id = start.run_id;
    result.scenario_name = project.name;

    // Leaves before the checkpoint is written and before a server is contacted. The run folder was
    // already claimed by run, and the result keeps its metadata path and clips folder empty.
    if (callbacks.dry_run) {
        s.log(u"Dry run: validation complete."_s);
        return result;
    }

    s.seam_guard = m_store.get_bool(keys::scenarios::SEAM_GUARD);
    for (const ChainInfo &chain : detect_last_frame_chains(project.events)) {
        QString reference;
        // The chain's first event supplies the reference image for the whole chain, since the
        // events after it start from a previous clip's last frame. For a chain A, B, C the three
        // get positions 1, 2 and 3, the head A and A's image.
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
        // On a resume this rewrites the checkpoint with the finished events that were kept. The
        // enclosing block releases the mutex before the rendering starts.
        runner::write_checkpoint(s);
    }

    runner::render_all(s, comfyui_server_urls(m_store),
                       m_store.get_string(keys::settings::COMFYUI_STARTER_APP).trimmed(),
                       double(m_store.get_int(keys::scenarios::STARTUP_TIMEOUT_SECONDS)));

    // Events finish in any order across servers; the joins and the metadata list them in scenario order.
    QHash<QString, qsizetype> position;
    // A lookup table spares the comparison a search through the events. Results finished as C, A,
    // B come out as A, B, C.
    for (size_t i = 0; i < project.events.size(); ++i)
        position.insert(project.events[i].id, qsizetype(i));
    std::stable_sort(s.results.begin(), s.results.end(),
                     [&](const ScenarioEventResult &a, const ScenarioEventResult &b) {
                         return position.value(a.event_id) < position.value(b.event_id);
                     });

    // The joins must come before write_run_clips, which puts a joined video in place of its
    // chain's separate clips, and both rely on the sorted order.
    runner::join_chains(s, result.joined_outputs);
    result.clips_folder = write_run_clips(s.run_folder, s.results);

    // Written after the joins and the clip folder: were it earlier, a failure in those steps would
    // leave a run that resume refuses as complete.
    const QString metadata_path = runner::write_run_metadata(s, result.joined_outputs);
    s.log(u"Scenario metadata saved: "_s + runner::native(metadata_path));

    if (project.run_encode_after) {
        s.log(u"Run encode tab after scenario is enabled. Encode/Merge source folder: "_s + result.clips_folder);
        // Only the setting is stored; no encoding starts here, so encode_ran stays false.
        m_store.set(keys::encode_merge::SOURCE_FOLDER, u8(result.clips_folder));
    }

    result.metadata_path = runner::native(metadata_path);
    result.event_results = s.results;
    result.encode_ran = false;
    s.progress(100, u"Scenario complete"_s);
    s.log(u"Scenario complete"_s);
    return result;
}

} // namespace quorrin
