// Test helper for crash recovery: runs or resumes a scenario in the installation root given as the
// first argument, with the settings saved there, the way command mode does but polling ComfyUI every
// 30 ms so that a test can kill it mid-render within a second:
//   scenario_run_tool <root> run <scenario file>
//   scenario_run_tool <root> resume <checkpoint file>
// Each log line goes to standard output as it is written; the exit code is 0 on success and 2 after a
// failure (its message on standard error).
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QString>

#include <cstdio>
#include <exception>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: scenario_run_tool <root> run|resume <path>\n", stderr);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    const QString path = QString::fromLocal8Bit(argv[3]);
    quorrin::set_paths_for_testing(quorrin::Paths::for_root(root, root + u"/QRN resources"_s));
    try {
        quorrin::SettingsStore store;
        quorrin::ScenarioRunnerOptions options;
        options.client.poll_interval = std::chrono::milliseconds(30);
        quorrin::ScenarioRunner runner(store, options);
        const quorrin::CancelFlag never_set;
        const quorrin::ScenarioRunCallbacks callbacks{.cancel = &never_set, .log = [](const QString &line) {
                                                          std::printf("%s\n", line.toUtf8().constData());
                                                          std::fflush(stdout);
                                                      }};
        if (mode == u"run"_s)
            runner.run(quorrin::load_scenario(path), callbacks);
        else
            runner.resume(quorrin::checkpoint_scenario(quorrin::load_checkpoint(path)), path, callbacks);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
