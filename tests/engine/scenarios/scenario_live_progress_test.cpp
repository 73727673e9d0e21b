// ctest-labels: comfyui
// A run's view of ComfyUI's progress socket: progress within an event, previews, a socket that fails,
// render errors that say why, and a stop that takes the run's prompt back from the server.
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// What a run reported. The runner serialises its callbacks, so the order here is the order of reports.
struct LiveReports {
    std::vector<RenderProgress> updates;
    QStringList log;
    size_t updates_before_first_done = 0;
    CancelFlag cancel;
    std::function<bool(const RenderProgress &)> stop_when; // sets the cancel flag once it says so
    std::function<void(const QString &)> on_log;           // hears each log line as it comes

    ScenarioRunCallbacks callbacks()
    {
        return {.cancel = &cancel,
                .log =
                    [this](const QString &line) {
                        log << line;
                        if (on_log)
                            on_log(line);
                        if (line.startsWith(u"Event 1 complete"_s))
                            updates_before_first_done = updates.size();
                    },
                .progress = {},
                .dry_run = false,
                .render_progress =
                    [this](const RenderProgress &update) {
                        updates.push_back(update);
                        if (stop_when && stop_when(update))
                            cancel.set();
                    }};
    }
};

FakeComfyUIOptions live_options(int steps, double seconds)
{
    FakeComfyUIOptions o;
    o.real_video = false;
    o.steps = steps;
    o.render_seconds = seconds;
    return o;
}

ScenarioProject two_events(const ScenarioBench &bench, const QString &name)
{
    ScenarioProject project = tiny_project(name);
    project.events.push_back(source_event(bench.image, bench.workflow));
    project.events.push_back(source_event(bench.image, bench.workflow));
    return project;
}

// Output files relative to the server's output folder, per event.
std::vector<QStringList> relative_outputs(const ScenarioRunResult &result, const QString &output_dir)
{
    std::vector<QStringList> out;
    for (const ScenarioEventResult &event : result.event_results) {
        QStringList files;
        // Each run names its clips after its own run and event ids; what must match across runs is the rest.
        for (const QString &file : event.output_files)
            files << QDir(output_dir)
                         .relativeFilePath(file)
                         .replace(result.run_id, u"<run>"_s)
                         .replace(event_output_prefix(result.run_id, event.event_id).section(u'/', -1), u"<event>"_s);
        out.push_back(files);
    }
    return out;
}

QStringList videos_in(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, {u"*.mp4"_s}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace

// The times of the live view (engine text and window pane alike), to the nearest second.
TEST(ScenarioLiveProgress, ClockTextRoundsToTheSecondAndShowsHoursFromAnHour)
{
    const struct {
        qint64 ms;
        const char *text;
    } rows[] = {{-5000, "0:00"},  {499, "0:00"},        {500, "0:01"},          {59'499, "0:59"},
                {61'000, "1:01"}, {3'599'499, "59:59"}, {3'600'000, "1:00:00"}, {3'725'000, "1:02:05"}};
    for (const auto &row : rows)
        EXPECT_EQ(render_clock_text(row.ms), QString::fromLatin1(row.text)) << row.ms;
}

TEST(ScenarioLiveProgress, MovesWithinEachEventAndShowsThePreview)
{
    ensure_application_object();
    FakeComfyUIOptions options = live_options(6, 0.6);
    options.previews = true;
    ScenarioBench bench{options};
    LiveReports reports;
    const ScenarioRunResult result = bench.runner().run(two_events(bench, u"live"_s), reports.callbacks());
    ASSERT_EQ(result.event_results.size(), 2u);

    QSet<int> percentages;
    bool step_shown = false;
    for (size_t i = 0; i < reports.updates_before_first_done; ++i) {
        const RenderProgress &u = reports.updates[i];
        EXPECT_EQ(u.event_number, 1);
        percentages.insert(int(u.event_share * 100));
        step_shown = step_shown || (!u.step_text.isEmpty() && u.text.contains(u.step_text));
    }
    EXPECT_GE(percentages.size(), 3) << "before the first event finished";
    EXPECT_TRUE(step_shown);
    // The converted workflow's node titles are their types; the stand-in reports steps on the video node.
    EXPECT_TRUE(std::any_of(reports.updates.begin(), reports.updates.end(), [](const RenderProgress &u) {
        return u.text.startsWith(u"Rendering event 1/2: WanImageToVideo, step 3/6, "_s);
    }));

    // Previews: the stand-in's solid 32x24 PNG, colour (200, 40, 120).
    const auto preview = std::find_if(reports.updates.begin(), reports.updates.end(),
                                      [](const RenderProgress &u) { return !u.preview.isNull(); });
    ASSERT_NE(preview, reports.updates.end());
    EXPECT_EQ(preview->preview.size(), QSize(32, 24));
    EXPECT_EQ(QColor(preview->preview.pixel(5, 5)), QColor(200, 40, 120));

    // The second event's estimate comes from the first one's length; the percentages only go up.
    const auto second = std::find_if(reports.updates.begin(), reports.updates.end(),
                                     [](const RenderProgress &u) { return u.event_number == 2; });
    ASSERT_NE(second, reports.updates.end());
    EXPECT_GE(second->eta_ms, 0);
    EXPECT_TRUE(second->text.contains(u" left"_s)) << u8(second->text);
    for (size_t i = 1; i < reports.updates.size(); ++i)
        EXPECT_GE(reports.updates[i].percent, reports.updates[i - 1].percent);
}

TEST(ScenarioLiveProgress, ASocketThatFailsChangesNothingButTheLiveView)
{
    ensure_application_object();
    std::vector<QStringList> expected;
    for (const QString &mode : {u"ok"_s, u"drop"_s, u"refuse"_s, u"silent"_s}) {
        SCOPED_TRACE(u8(mode));
        FakeComfyUIOptions options = live_options(4, 0.4);
        options.ws = mode;
        ScenarioBench bench{options};
        LiveReports reports;
        const ScenarioRunResult result = bench.runner().run(two_events(bench, u"sockets"_s), reports.callbacks());
        EXPECT_EQ(reports.log.filter(u"Scenario complete"_s).size(), 1);
        const std::vector<QStringList> outputs = relative_outputs(result, bench.server->output_dir());
        if (expected.empty())
            expected = outputs;
        EXPECT_EQ(outputs, expected);
        const int notes = int(reports.log.filter(u"live progress"_s, Qt::CaseInsensitive).size());
        EXPECT_EQ(notes, mode == u"drop"_s || mode == u"refuse"_s ? 1 : 0) << u8(reports.log.join(u'\n'));
        EXPECT_EQ(reports.updates.empty(), mode == u"refuse"_s || mode == u"silent"_s);
    }
}

TEST(ScenarioLiveProgress, StopDuringTheSecondRenderWithdrawsItAndResumeFinishes)
{
    ensure_application_object();
    ScenarioBench bench{live_options(20, 4)};
    bench.server->configure({{"render_seconds", 0.2}});
    ScenarioProject project = two_events(bench, u"stopped"_s);
    LiveReports reports;
    // The second render is the slow one: the stand-in reads the setting when a render starts, and the
    // run says it starts the second event before queueing it.
    reports.on_log = [&](const QString &line) {
        if (line.startsWith(u"Rendering event 2 of 2"_s))
            bench.server->configure({{"render_seconds", 4}});
    };
    reports.stop_when = [&](const RenderProgress &u) { return u.event_number == 2 && u.event_share > 0.3; };
    EXPECT_EQ(error_of([&] { bench.runner().run(project, reports.callbacks()); }), "Render cancelled.");

    const ordered_json state = bench.server->state();
    ASSERT_EQ(state["prompts"].size(), 2u);
    const std::string second = state["prompts"][1]["prompt_id"].get<std::string>();
    ASSERT_EQ(state["interrupts"].size(), 1u);
    EXPECT_EQ(state["interrupts"][0]["prompt_id"], second);
    EXPECT_EQ(state["interrupts"][0]["interrupted"], true);
    EXPECT_EQ(reports.log.filter(u"Stopped prompt %1 on ComfyUI."_s.arg(qs(second))).size(), 1);
    // Nothing of the interrupted prompt is rendered, then or later.
    const ComfyUIClient client(bench.server->url());
    ordered_json entry;
    for (int i = 0; i < 600 && entry.is_null(); ++i) {
        const ordered_json history = client.get_json(u"/history/"_s + qs(second));
        if (history.contains(second))
            entry = history[second];
        else
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(entry.is_null());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(videos_in(bench.server->output_dir()).size(), 1);
    EXPECT_EQ(entry["status"]["status_str"], "error");
    EXPECT_EQ(entry["outputs"], ordered_json::object());

    // The checkpoint holds the first event and the side file the interrupted prompt: Resume queues the
    // second event again and finishes.
    QString checkpoint;
    QDirIterator it(paths().scenario_runs_dir, {u"checkpoint.json"_s}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        checkpoint = it.next();
    ASSERT_FALSE(checkpoint.isEmpty());
    EXPECT_EQ(load_checkpoint(checkpoint)["completed_events"], 1);
    bench.server->configure({{"render_seconds", 0}});
    QStringList resumed_log;
    const ScenarioRunResult resumed =
        bench.runner().resume(project, checkpoint, {.log = [&](const QString &line) { resumed_log << line; }});
    ASSERT_EQ(resumed.event_results.size(), 2u);
    EXPECT_EQ(resumed_log.filter(u"failed on the server; queueing it again"_s).size(), 1)
        << u8(resumed_log.join(u'\n'));
    EXPECT_EQ(bench.server->state()["prompts"].size(), 3u);
    EXPECT_EQ(videos_in(bench.server->output_dir()).size(), 2);
}

TEST(ScenarioLiveProgress, RenderErrorsNameTheNodeInTheCommandResult)
{
    FakeComfyUIOptions options = live_options(2, 0);
    options.render = u"error"_s;
    ScenarioBench bench{options};
    ScenarioProject project = two_events(bench, u"failing"_s);
    const QString path = save_scenario(project, bench.install.path(u"failing.json"_s));
    const CommandResult result = execute_command(*bench.store, "scenarios", "run", {{"path", u8(path)}});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "ComfyUI reported a render error: node 2 (WanImageToVideo): torch.OutOfMemoryError: "
                              "Allocation on device failed (simulated).");
}
