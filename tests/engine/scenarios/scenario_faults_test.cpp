// ctest-labels: comfyui
// Runs against servers that misbehave the way real ones do: killed while rendering, losing answers,
// sharing one output folder, given a malformed workflow.
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// Log lines of a run on another thread.
struct SharedLog {
    std::mutex mutex;
    QStringList lines;
    LogFn fn()
    {
        return [this](const QString &line) {
            const std::lock_guard lock(mutex);
            lines << line;
        };
    }
    QString text()
    {
        const std::lock_guard lock(mutex);
        return lines.join(u'\n');
    }
};

// Whether the stand-in has started rendering a prompt of this run (it is queued and not yet finished).
bool renders_now(const FakeComfyUI &server)
{
    const ordered_json state = server.state();
    return state["prompts"].size() > state["history_ids"].size();
}

ScenarioProject independent_events(const ScenarioBench &bench, const QString &name, int count)
{
    ScenarioProject project = tiny_project(name);
    for (int i = 0; i < count; ++i)
        project.events.push_back(source_event(bench.image, bench.workflow));
    return project;
}

} // namespace

// A server killed while it renders is not taken for one that still renders: once it has answered
// nothing for the silence limit the run ends with its name, long before the render time-out. A slow
// server that keeps answering is waited for.
TEST(ScenarioFaults, AKilledServerEndsTheRunAfterTheSilenceLimit)
{
    ScenarioBench bench{placeholder_renders(30)};
    bench.store->set(keys::scenarios::RENDER_TIMEOUT_SECONDS, 7200, false);
    bench.store->set(keys::scenarios::SERVER_SILENCE_SECONDS, 1, false);
    const ScenarioProject project = independent_events(bench, u"killed"_s, 2);
    SharedLog log;
    ScenarioRunner runner = bench.runner();
    auto run =
        std::async(std::launch::async, [&] { return error_of([&] { runner.run(project, {.log = log.fn()}); }); });
    ASSERT_TRUE(wait_until([&] { return renders_now(*bench.server); })) << u8(log.text());
    QElapsedTimer since_death;
    bench.server->kill();
    since_death.start();
    const QString message = QString::fromStdString(run.get());
    EXPECT_TRUE(message.startsWith(u"ComfyUI at %1 stopped answering ("_s.arg(bench.server->url()))) << u8(message);
    EXPECT_TRUE(message.endsWith(u")."_s)) << u8(message);
    EXPECT_LT(since_death.elapsed(), 10000);

    // Slow but answering: a render of three silence limits is waited for.
    ScenarioBench slow{placeholder_renders(3)};
    slow.store->set(keys::scenarios::SERVER_SILENCE_SECONDS, 1, false);
    const ScenarioRunResult result = slow.runner().run(independent_events(slow, u"slow"_s, 1));
    EXPECT_EQ(result.event_results.size(), 1u);
}

// With several servers, the killed one's work moves to the others as soon as it falls silent, and the
// run finishes with every event.
TEST(ScenarioFaults, AKilledServersWorkMovesToTheOthers)
{
    ScenarioBench bench{placeholder_renders(0.3)};
    FakeComfyUIOptions shared = placeholder_renders(0.3);
    shared.output_dir = bench.server->output_dir();
    FakeComfyUI second(shared);
    FakeComfyUIOptions doomed_options = shared;
    doomed_options.render_seconds = 60;
    FakeComfyUI doomed(doomed_options);
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS, ordered_json::array({u8(second.url()), u8(doomed.url())}),
                     false);
    bench.store->set(keys::scenarios::RENDER_TIMEOUT_SECONDS, 7200, false);
    bench.store->set(keys::scenarios::SERVER_SILENCE_SECONDS, 1, false);
    const ScenarioProject project = independent_events(bench, u"failover"_s, 6);
    SharedLog log;
    ScenarioRunner runner = bench.runner();
    auto run = std::async(std::launch::async, [&] { return runner.run(project, {.log = log.fn()}); });
    ASSERT_TRUE(wait_until([&] { return renders_now(doomed); })) << u8(log.text());
    QElapsedTimer since_death;
    doomed.kill();
    since_death.start();
    const ScenarioRunResult result = run.get();
    EXPECT_LT(since_death.elapsed(), 10000);
    ASSERT_EQ(result.event_results.size(), 6u);
    std::set<QString> clips;
    for (const ScenarioEventResult &event : result.event_results)
        clips.insert(event.primary_video_path);
    EXPECT_EQ(clips.size(), 6u);
    EXPECT_TRUE(log.text().contains(u"ComfyUI server %1 failed: ComfyUI at %1 stopped answering ("_s.arg(doomed.url())))
        << u8(log.text());
}

// A server that loses a third of its answers (before or after doing the work) still renders the run,
// and queues every event exactly once.
TEST(ScenarioFaults, RunsSurviveLostAnswers)
{
    FakeComfyUIOptions lossy = placeholder_renders(0.1);
    lossy.drop_rate = 0.3;
    lossy.seed = 11;
    ScenarioBench bench{lossy};
    const ScenarioProject project = independent_events(bench, u"lossy"_s, 4);
    SharedLog log;
    const ScenarioRunResult result = bench.runner().run(project, {.log = log.fn()});
    ASSERT_EQ(result.event_results.size(), 4u) << u8(log.text());
    EXPECT_EQ(bench.server->state()["prompts"].size(), 4u);
    EXPECT_GT(bench.server->requests().filter(u"POST /"_s).size(), 8) << "no answer was lost: the test proves nothing";
}

// Three servers writing into one output folder number their files alike; every event's renders go
// under a name of the run and the event, so no clip is written over. A save node that ignores its prefix
// makes two renders write one file: the event fails instead of recording that clip twice.
TEST(ScenarioFaults, ServersSharingAnOutputFolderNeverShareAClip)
{
    for (const bool prefix_honoured : {true, false}) {
        SCOPED_TRACE(prefix_honoured ? "prefix honoured" : "prefix ignored");
        FakeComfyUIOptions racing = placeholder_renders(0.5);
        racing.unclaimed_names = true;
        if (!prefix_honoured)
            racing.fixed_prefix = u"ComfyUI"_s;
        ScenarioBench bench{racing};
        racing.output_dir = bench.server->output_dir();
        FakeComfyUI second(racing);
        FakeComfyUI third(racing);
        bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS,
                         ordered_json::array({u8(second.url()), u8(third.url())}), false);
        const ScenarioProject project = independent_events(bench, u"shared"_s, 3);
        if (!prefix_honoured) {
            const QString message = QString::fromStdString(error_of([&] { bench.runner().run(project); }));
            EXPECT_TRUE(message.contains(u"which is already the clip of event"_s)) << u8(message);
            EXPECT_TRUE(message.endsWith(u"the two renders wrote the same file."_s)) << u8(message);
            continue;
        }
        const ScenarioRunResult result = bench.runner().run(project);
        ASSERT_EQ(result.event_results.size(), 3u);
        std::set<QString> clips;
        for (size_t i = 0; i < 3; ++i) {
            const ScenarioEventResult &event = result.event_results[i];
            clips.insert(event.primary_video_path);
            EXPECT_EQ(
                QDir::fromNativeSeparators(event.primary_video_path),
                u"%1/quorrin/%2/%3_00001_.mp4"_s.arg(bench.server->output_dir(), result.run_id, project.events[i].id));
        }
        EXPECT_EQ(clips.size(), 3u);
    }
}

// A stock server makes the runner convert the editor form; a broken link row ends the run with the
// workflow's and the link's name instead of the JSON library's text.
TEST(ScenarioFaults, MalformedWorkflowLinksAreNamed)
{
    FakeComfyUIOptions stock = placeholder_renders(0);
    stock.accept_editor_form = false;
    stock.stock = true;
    ScenarioBench bench{stock};
    ordered_json workflow = editor_workflow(WorkflowOutput::SaveVideo);
    ASSERT_TRUE(workflow["links"].is_array() && !workflow["links"].empty());
    workflow["links"][0].erase(5);
    workflow["links"][0].erase(4);
    const QString path = bench.write_workflow(u"broken links.json"_s, workflow);
    ScenarioProject project = tiny_project(u"broken"_s);
    project.events.push_back(source_event(bench.image, path));
    const std::string id = workflow["links"][0][0].dump();
    EXPECT_EQ(QString::fromStdString(error_of([&] { bench.runner().run(project); })),
              u"Workflow %1: link %2 is malformed (it has 4 of its 6 entries)."_s.arg(QDir::toNativeSeparators(path),
                                                                                      qs(id)));
}
