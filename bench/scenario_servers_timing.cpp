// How much a second and third ComfyUI server shorten a scenario run: six independent events render on
// ComfyUI stand-ins (loopback, each render held for a fixed delay, placeholder clips) first with one
// server, then with three that share one output folder. Reported per set-up: the wall time of the whole
// run (server checks, uploads, renders, polls, records) and how many events each server rendered.
//
// Usage (builds nothing else):
//   cmake --build build --target scenario_servers_timing
//   build/bench/scenario_servers_timing [render_seconds=2] [events=6]

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

void time_run(int servers, double render_seconds, int events)
{
    ScenarioBench bench{placeholder_renders(render_seconds)};
    std::vector<std::unique_ptr<FakeComfyUI>> extra;
    ordered_json urls = ordered_json::array();
    for (int i = 1; i < servers; ++i) {
        FakeComfyUIOptions o = placeholder_renders(render_seconds);
        o.output_dir = bench.server->output_dir();
        extra.push_back(std::make_unique<FakeComfyUI>(o));
        urls.push_back(u8(extra.back()->url()));
    }
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS, urls, false);
    ScenarioProject project = tiny_project(u"timing"_s);
    for (int i = 0; i < events; ++i)
        project.events.push_back(source_event(bench.image, bench.workflow));

    QElapsedTimer clock;
    clock.start();
    bench.runner().run(project);
    const double seconds = double(clock.elapsed()) / 1000.0;

    QStringList shares{QString::number(bench.server->state()["prompts"].size())};
    for (const auto &server : extra)
        shares << QString::number(server->state()["prompts"].size());
    std::printf("%d server(s): %6.2f s for %d events of %.2f s (events per server: %s)\n", servers, seconds, events,
                render_seconds, shares.join(u", "_s).toUtf8().constData());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double render_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int events = argc > 2 ? std::atoi(argv[2]) : 6;
    try {
        for (const int servers : {1, 3})
            time_run(servers, render_seconds, events);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
