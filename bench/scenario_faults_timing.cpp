// How scenario runs fare against ComfyUI servers that fail the way real ones do, on stand-ins (loopback,
// placeholder clips):
//   - a server killed while it renders: the time from its death to the end of the run, with one server
//     (the run fails, naming the server) and with three servers of which one is killed (its work moves
//     to the other two and the run finishes);
//   - a server that loses a share of its answers (before or after handling them): how many of a number
//     of runs finish, and whether any render was queued twice.
//
// Usage (builds nothing else):
//   cmake --build build --target scenario_faults_timing
//   build/bench/scenario_faults_timing [silence_seconds=60] [runs=20] [drop_rate=0.3]

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

ScenarioProject events_of(const ScenarioBench &bench, int count)
{
    ScenarioProject project = tiny_project(u"faults"_s);
    for (int i = 0; i < count; ++i)
        project.events.push_back(source_event(bench.image, bench.workflow));
    return project;
}

bool rendering(const FakeComfyUI &server)
{
    const ordered_json state = server.state();
    return state["prompts"].size() > state["history_ids"].size();
}

// Kills `victim` once it renders and reports how long the run took from then on.
void time_death(int servers, double silence_seconds)
{
    ScenarioBench bench{placeholder_renders(servers == 1 ? 600 : 0.5)};
    bench.store->set(keys::scenarios::RENDER_TIMEOUT_SECONDS, 7200, false);
    bench.store->set(keys::scenarios::SERVER_SILENCE_SECONDS, silence_seconds, false);
    std::vector<std::unique_ptr<FakeComfyUI>> extra;
    ordered_json urls = ordered_json::array();
    for (int i = 1; i < servers; ++i) {
        FakeComfyUIOptions o = placeholder_renders(i == servers - 1 ? 600 : 0.5);
        o.output_dir = bench.server->output_dir();
        extra.push_back(std::make_unique<FakeComfyUI>(o));
        urls.push_back(u8(extra.back()->url()));
    }
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS, urls, false);
    FakeComfyUI &victim = servers == 1 ? *bench.server : *extra.back();
    const ScenarioProject project = events_of(bench, servers == 1 ? 1 : 6);

    ScenarioRunner runner = bench.runner();
    auto run = std::async(std::launch::async, [&]() -> QString {
        try {
            const ScenarioRunResult result = runner.run(project);
            return u"finished with %1 of %2 events"_s.arg(result.event_results.size()).arg(project.events.size());
        } catch (const std::exception &e) {
            return u"failed: "_s + QString::fromUtf8(e.what());
        }
    });
    while (!rendering(victim))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QElapsedTimer since_death;
    victim.kill();
    since_death.start();
    const QString outcome = run.get();
    std::printf("%d server(s), one killed mid-render, silence limit %g s: run ended %.1f s after the death; %s\n",
                servers, silence_seconds, double(since_death.elapsed()) / 1000.0, outcome.toUtf8().constData());
}

void lossy_runs(int runs, double drop_rate)
{
    int finished = 0;
    int queued_twice = 0;
    qint64 total_ms = 0;
    for (int seed = 1; seed <= runs; ++seed) {
        FakeComfyUIOptions o = placeholder_renders(0.1);
        o.drop_rate = drop_rate;
        o.seed = seed;
        ScenarioBench bench{o};
        const ScenarioProject project = events_of(bench, 3);
        QElapsedTimer clock;
        clock.start();
        try {
            bench.runner().run(project);
            ++finished;
        } catch (const std::exception &e) {
            std::printf("  run %d failed: %s\n", seed, e.what());
        }
        total_ms += clock.elapsed();
        if (bench.server->state()["prompts"].size() > project.events.size())
            ++queued_twice;
    }
    std::printf("%d runs of 3 events, %.0f %% of answers lost: %d finished (%.0f %%), %d queued a render twice, "
                "%.1f s per run on average\n",
                runs, drop_rate * 100, finished, 100.0 * finished / runs, queued_twice,
                double(total_ms) / runs / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double silence = argc > 1 ? std::atof(argv[1]) : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const double drop_rate = argc > 3 ? std::atof(argv[3]) : 0.3;
    try {
        lossy_runs(runs, drop_rate);
        time_death(1, silence);
        time_death(3, silence);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
