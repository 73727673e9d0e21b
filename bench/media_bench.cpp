// What the media runner costs: the same ffmpeg encode (a 10-second 640x360 clip to H.264) run once
// through run_process and once started directly with its output thrown away. The runner reads both
// pipes, splits and filters ffmpeg's status lines and watches the cancel flag and the time limit, so
// the two times should stay within noise of each other.
//
// Compare the medians with interleaved repetitions, for instance:
//   build/bench/media_bench --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true

#include "quorrin/engine/media/media.h"

#include "support/clips.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

struct Fixture {
    QTemporaryDir dir;
    QString source;
    QStringList encode;

    Fixture()
    {
        source =
            test::make_clip(dir.filePath(u"source.mp4"_s), {.seconds = 10.0, .width = 640, .height = 360, .fps = 30});
        // The clip encode of the video tools.
        encode = ffmpeg_args("-y", "-i", source, "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt",
                             "yuv420p", "-movflags", "+faststart", "-an", dir.filePath(u"out.mp4"_s));
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Starts the command with standard output and standard error going to the null device and waits for
// it: the cheapest way to run it at all.
void run_directly(const QStringList &args)
{
#ifndef _WIN32
    std::vector<std::string> storage;
    for (const QString &arg : args)
        storage.push_back(arg.toStdString());
    std::vector<char *> argv;
    for (std::string &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        throw std::runtime_error("cannot start " + storage[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("direct run failed");
#else
    QStringList quoted;
    for (const QString &arg : args)
        quoted << u'"' + arg + u'"';
    if (std::system((u"\""_s + quoted.join(u' ') + u" >NUL 2>NUL\""_s).toLocal8Bit().constData()) != 0)
        throw std::runtime_error("direct run failed");
#endif
}

// CPU seconds (user + system) used by ended children so far. Unlike wall time on a shared machine,
// this shows whether ffmpeg itself does more work under the runner.
double children_cpu_seconds()
{
#ifndef _WIN32
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#else
    return 0.0;
#endif
}

template <typename Run> void measure(benchmark::State &state, const QStringList &args, Run run)
{
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state)
        run(args);
    state.counters["child_cpu_ms"] =
        benchmark::Counter((children_cpu_seconds() - cpu_before) * 1000.0, benchmark::Counter::kAvgIterations);
}

void BM_EncodeDirect(benchmark::State &state)
{
    measure(state, fixture().encode, run_directly);
}

void BM_EncodeThroughRunner(benchmark::State &state)
{
    CancelFlag cancel;
    const RunOptions options{.log = [](const QString &) {}, .cancel = &cancel, .timeout_seconds = 600};
    measure(state, fixture().encode,
            [&](const QStringList &args) { benchmark::DoNotOptimize(run_process(args, options)); });
}

// The fixed cost of one call: a child that prints a little and ends at once. No sleep may stand
// between its end and the return.
const QStringList &version_args()
{
    static const QStringList args = ffmpeg_args("-hide_banner", "-version");
    return args;
}

void BM_ShortDirect(benchmark::State &state)
{
    measure(state, version_args(), run_directly);
}

void BM_ShortThroughRunner(benchmark::State &state)
{
    measure(state, version_args(), [](const QStringList &args) { benchmark::DoNotOptimize(run_process(args)); });
}

} // namespace

BENCHMARK(BM_EncodeDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EncodeThroughRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ShortDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ShortThroughRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
