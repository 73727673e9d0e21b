#pragma once

// Rendering a scenario on ComfyUI: the preflight that refuses a scenario before anything is created,
// the render queue (one event at a time, top to bottom), the hand-over of a clip's last frame to the
// dependent event below it, the joins of last-frame chains, and the run's records on disk.
//
// Usage, from a Scenarios tab job or from command mode (the same three callbacks either way):
//
//     ScenarioRunner runner(store);
//     const QStringList errors = runner.validate(project);        // optional: run() validates too
//     const ScenarioRunResult result = runner.run(project, {.cancel = &cancel, .log = log, .progress = progress});
//
// A run writes, in this order: the run folder, "checkpoint.json" (once before the first event, then
// after every finished event), the prompt side file (below) before each wait on a render, the last
// frames of dependent events (their folder is made by the first one), the joined chain videos, the run's
// clip folder for Encode Merge (write_run_clips), "metadata.json", and with run_encode_after the Encode
// Merge source folder setting (that clip folder). A failure or cancellation ends the run at once through the failing
// step's Error (ComfyUIError, MediaError, ...); what was written stays, and no metadata file is written. A
// cancelled run withdraws its own prompt from each server (interrupted when it runs, deleted from the
// queue when it waits) and no other client's; its prompt records stay, so a resume queues it again.
//
// Live progress: each server's progress socket (ComfyUIProgressListener) is opened before the first
// prompt is queued; its messages move the progress within an event (node, sampler steps, elapsed time,
// estimate of the time left) and bring preview pictures. Completion and outputs come from the history
// alone, so a server without a usable socket renders the same.
//
// With seamless chains (the seam_guard setting, see seam_guard.h) a run also writes, beside the last
// frames, each chain's first frame and every colour-matched last frame, and the chained events'
// records gain a "seam_guard" entry.
//
// Servers: with several configured (comfyui_server_urls), each checked server pulls the next unit of
// work when it is free: a last-frame chain (its events stay on one server) or an event outside chains.
// Events then finish in any order; the checkpoint lists them as they finish, the metadata in scenario
// order. A server that fails while others remain gives its unit back to the queue and drops out.
//
// Resuming (resume): a stopped or crashed run continues in its own folder. Finished events whose clips
// still exist are kept; an event whose prompt was in flight is looked up on the server it was queued on
// (finished: its outputs are taken; queued or running: the run waits for it; unknown: it is queued
// again); the remaining events render, then the joins and the metadata follow as in a full run.

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace quorrin {

class SettingsStore;
struct ScenarioProject;

// Extensions of rendered files that count as videos, compared in lower case.
inline const QStringList VIDEO_EXTENSIONS = {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".avi"),
                                             QStringLiteral(".webm"), QStringLiteral(".mkv")};

// Time limits of the media steps of a run, in seconds.
inline constexpr int LAST_FRAME_TIMEOUT_SECONDS = 120;
inline constexpr int CHAIN_JOIN_TIMEOUT_SECONDS = 3600;

inline constexpr int CHECKPOINT_SCHEMA_VERSION = 1;

// Side file in the run folder beside "checkpoint.json": {"<event id>": {"prompt_id", "server"}} for the
// prompt last queued for each event, written (atomically) before the run waits on it.
inline constexpr auto RUN_PROMPTS_FILE = "prompts.json";
inline constexpr int RUN_METADATA_SCHEMA_VERSION = 3;

struct PreflightIssue {
    QString severity; // "error", "warning" or "info"
    QString message;

    bool operator==(const PreflightIssue &) const = default;
};

// What one rendered event produced. Its JSON object (checkpoint and metadata) has the fields as keys in
// this order. (The exception check sees the JSON member's destructor, whose deep-destruction stack
// could in theory fail to allocate.)
struct ScenarioEventResult { // NOLINT(bugprone-exception-escape)
    QString event_id;
    QString workflow_path;
    QString input_image_path; // the image actually uploaded (a last frame for a dependent event)
    bool used_previous_last_frame = false;
    QStringList output_files; // every file the history entry lists
    QString primary_video_path;
    QString chain_id;           // empty outside chains
    int chain_order = 0;        // 1-based position in the chain, 0 outside chains
    QString joined_output_path; // empty until joined
    bool represented_by_joined_output = false;
    // With seamless chains on, for chained events: what the guard did, as {"reference_image",
    // "hand_over" (dependent events), "join"}; null otherwise, and then not written at all.
    ordered_json seam_guard = nullptr;

    ordered_json to_json() const;
    // The record written by to_json, read tolerantly (missing or mistyped fields keep their defaults).
    static ScenarioEventResult from_json(const ordered_json &obj);

    bool operator==(const ScenarioEventResult &) const = default;
};

struct ScenarioRunResult {
    QString run_id;
    QString scenario_name;
    QString metadata_path; // empty for a dry run
    std::vector<ScenarioEventResult> event_results;
    QStringList joined_outputs;
    // The run's clips for Encode Merge (write_run_clips); empty for a dry run.
    QString clips_folder;
    bool encode_ran = false; // the hand-over never encodes; Encode Merge runs from the Scenarios tab
};

// Where the render of one event stands, from ComfyUI's progress socket: what a live view shows.
struct RenderProgress {
    int event_number = 0; // 1-based, in scenario order
    int event_total = 0;
    QString node;           // title (or type) of the node ComfyUI executes; empty before the first
    QString step_text;      // "step 7/20" while that node reports steps; empty otherwise
    double event_share = 0; // 0..1: how far the event has come
    int percent = 0;        // the whole run, as the progress callback reports it
    qint64 elapsed_ms = 0;  // since the run started
    qint64 eta_ms = -1;     // until the last event is rendered; -1 while unknown
    QString text;           // the progress callback's text for this update
    QImage preview;         // the newest preview picture of the event; null in updates that bring none
};

// How a live view writes a RenderProgress's times: "m:ss", from an hour on "h:mm:ss", to the nearest
// second; a negative time reads "0:00".
QString render_clock_text(qint64 ms);

// Callbacks and switches of one run. Every member may be left empty.
struct ScenarioRunCallbacks {
    // Read at each event start and inside every wait and ffmpeg call; set from another thread.
    const CancelFlag *cancel = nullptr;
    LogFn log;
    ProgressFn progress;
    // Validate and create the run's folders, contact no server.
    bool dry_run = false;
    // Every change of an event's render that the server's progress socket reports (never called when
    // the server has no socket). Called on the socket's thread, serialised with log and progress; the
    // progress callback gets the same percentage and text.
    std::function<void(const RenderProgress &)> render_progress;
};

// Test hooks; the defaults are what the application uses.
struct ScenarioRunnerOptions {
    // Poll intervals, clock and request time-outs of the ComfyUI client of each run.
    ComfyUIClientOptions client;
    // Local time of run ids and records; null: the system clock.
    std::function<QDateTime()> now;
};

class ScenarioRunner {
public:
    // The store must outlive the runner. It is read for the ComfyUI settings and the scenario time-outs,
    // and written once (Encode Merge's source folder) when a run hands over to Encode Merge.
    explicit ScenarioRunner(SettingsStore &store, ScenarioRunnerOptions options = {});

    // Every issue, in a fixed order: setting errors, ComfyUI root, model, inventory, fps (info),
    // size/length (warning), events.
    std::vector<PreflightIssue> preflight(const ScenarioProject &project) const;
    // The messages of the preflight's errors, in order; empty when the scenario may run.
    QStringList validate(const ScenarioProject &project) const;

    // Renders the scenario. Throws Error with all validation messages (one per line) before creating
    // anything when the preflight finds errors; otherwise the failing step's Error. The project is only
    // read.
    ScenarioRunResult run(const ScenarioProject &project, const ScenarioRunCallbacks &callbacks = {});

    // Continues the run of the checkpoint in its run folder (same run id). Throws Error with
    // resume_refusal's message when the project is not the checkpoint's scenario, "This run is already
    // complete: <metadata path>" when the folder has its metadata, the validation messages as run()
    // does, and otherwise the failing step's Error. Servers are contacted only when events remain.
    ScenarioRunResult resume(const ScenarioProject &project, const QString &checkpoint_path,
                             const ScenarioRunCallbacks &callbacks = {});

private:
    // Where a run starts: its id and folder, the events already finished, the prompts in flight.
    struct RunStart {
        QString run_id;
        QString run_folder;
        std::vector<ScenarioEventResult> finished;
        QHash<QString, std::pair<QString, QString>> prompts; // event id -> (prompt id, server URL)
    };
    ScenarioRunResult execute(const ScenarioProject &project, const RunStart &start,
                              const ScenarioRunCallbacks &callbacks);
    QDateTime now() const;

    SettingsStore &m_store;
    ScenarioRunnerOptions m_options;
};

// The scenario name as used in run folder names: trimmed, white space turned into "_", the characters
// \ / : * ? " < > | removed; "scenario" when nothing is left. Leading and trailing dots and underscores
// stay.
QString safe_scenario_name(const QString &name);

// "20250301_143005": the run id of a run started at that local time.
QString scenario_run_id(const QDateTime &start);

// The concat demuxer's list file for the videos: "file '<absolute, link-resolved path>'" per line, each
// ending in a line feed, backslashes turned into "/" and single quotes written as '\''.
QByteArray concat_list_text(const QStringList &videos);

// The filename_prefix of an event's render: "quorrin/<run id>/<event id>", characters other than ASCII
// letters, digits, "-" and "_" in the id written as "_", so that its files lie in a folder of the run
// with names no other event's render uses.
QString event_output_prefix(const QString &run_id, const QString &event_id);

// Arguments after the ffmpeg path of a chain join: stream copy when every clip already has the rate,
// else a re-encode at fps (18 when fps is 0).
QStringList chain_join_arguments(const QString &list_file, const QString &output, bool rates_match, int fps);

// The folder of a run's clips for Encode Merge: OUTPUT_DIR/scenarios/joined/<run folder name>.
QString run_clips_folder(const QString &run_folder);

// Puts the run's clips into run_clips_folder, numbered in the order of results (scenario order): each
// joined chain video once, in the place of its first event, and the clip of every event outside a joined
// chain. Hard links where the file system allows (the clips stay where ComfyUI wrote them), else copies;
// numbered files an earlier attempt of the run left there are removed first. Only this run's clips are there, so Encode
// Merge, pointed at the folder, merges this run alone, and its result, written into the folder, is never a clip of a
// later run. Returns the folder (native separators). Throws Error when a folder or file cannot be made.
QString write_run_clips(const QString &run_folder, const std::vector<ScenarioEventResult> &results);

// Reads a run's "checkpoint.json" and returns it unchanged. Throws Error "Could not load scenario
// checkpoint: <path>" when it cannot be read or parsed, and "Scenario checkpoint is invalid." when it is
// not an object with an "events" array.
ordered_json load_checkpoint(const QString &path);

// Why the project cannot continue the checkpoint's run (its events, size, frame count, frame rate or
// model differ from the scenario stored in the checkpoint), or an empty text when it can.
QString resume_refusal(const ordered_json &checkpoint, const ScenarioProject &project);

// The scenario a checkpoint's run continues with: the scenario file it was run from when that can still
// be read (so edits made since are noticed), else the copy stored in the checkpoint.
ScenarioProject checkpoint_scenario(const ordered_json &checkpoint);

// The "checkpoint.json" of the newest run of this saved scenario that has no metadata yet and that the
// project can continue; empty when there is none. Reads the runs folder: not for the window thread.
QString unfinished_run_checkpoint(const ScenarioProject &project);

} // namespace quorrin
