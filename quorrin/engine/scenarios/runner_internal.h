#pragma once

// What the files of the scenario runner share (scenario_runner.cpp and the steps beside it:
// event_render, live_progress, hand_over, chain_joins, run_records, render_dispatch): the state of one
// run and its serialised callbacks. Internal to this folder; callers use scenario_runner.h.
//
// Everything here and in the steps' headers is in namespace quorrin::runner, and the steps' file-local
// helpers in an anonymous namespace inside it, so that no name of the runner meets a file-local name
// of another engine file compiled in the same unit.

#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorrin::runner {

using namespace Qt::StringLiterals;

inline auto logger()
{
    static auto instance = get_logger("scenarios");
    return instance;
}

// The seam guard's frame grabs are its own business: their commands go to the debug log only.
inline void debug_log(const QString &line)
{
    logger()->info("{}", u8(line));
}

inline QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A server with many custom node packs describes thousands of nodes: several megabytes of JSON.
inline constexpr std::chrono::seconds OBJECT_INFO_TIMEOUT{60};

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

} // namespace quorrin::runner
