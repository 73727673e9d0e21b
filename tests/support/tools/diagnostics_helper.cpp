// Test helper for the failure hooks: sets up logging in the installation root given as the first
// argument, installs the hooks, starts an idle named thread (so reports show more than one
// thread), then fails the way the second argument asks:
//   segv | abort | fpe | ill      a fatal fault (the fault file gets a report, the process dies)
//   overflow                      unbounded recursion exhausts the main thread's stack
//   uncaught                      a failure nothing catches on the main thread
//   unnamed-thread                a failure escaping a thread nobody named
//   background-job                a job that never ends is running when the process wants to exit
//   none                          nothing; exits 0
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Qt::StringLiterals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// In a sanitized build AddressSanitizer would take these signals first, print its own report and
// exit normally; the helper exists to show the program's own handler at work, so the signals are
// left to it.
extern "C" const char *__asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif
#endif

namespace {

std::atomic<bool> g_idle_ready{false};

[[gnu::noinline]] int recurse(int depth)
{
    if (depth < 0) // never: depth only grows, until the stack runs out
        return 0;
    volatile char frame[512];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0];
}

// Not checked by UndefinedBehaviorSanitizer: the faults must reach the processor (a division by zero
// as a floating-point exception), not stop at the sanitizer's check.
__attribute__((noinline, no_sanitize("undefined"))) void fail_deliberately(const std::string &mode)
{
    if (mode == "segv") {
        volatile int *nowhere = nullptr;
        *nowhere = 42;
    } else if (mode == "overflow") {
        recurse(0);
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "fpe") {
        volatile int zero = 0;
        volatile int dividend = 1; // an unknown dividend keeps the compiler from rewriting 1 / x
        volatile int quotient = dividend / zero;
        (void)quotient;
    } else if (mode == "ill") {
        __builtin_trap();
    } else if (mode == "uncaught") {
        throw quorrin::Error("deliberate failure on the main thread");
    } else if (mode == "unnamed-thread") {
        std::thread([] { throw quorrin::Error("deliberate failure on an unnamed thread"); }).join();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: diagnostics_helper <root> <mode>\n");
        return 64;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const std::string mode = argv[2];
    quorrin::set_paths_for_testing(quorrin::Paths::for_root(root, root + u"/QRN resources"_s));
    quorrin::ensure_resource_dirs();
    auto logger = quorrin::configure_logging();
    quorrin::install_exception_logging(logger, quorrin::paths().log_dir);

    quorrin::start_app_thread("QRN-idle", [] {
        g_idle_ready = true;
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    while (!g_idle_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    if (mode == "background-job") {
        QCoreApplication app(argc, argv);
        quorrin::TabJob job(u"endless"_s,
                            [](quorrin::CancelFlag &, const quorrin::LogFn &, const quorrin::ProgressFn &) {
                                // Ignores its cancel flag on purpose: the process must end anyway.
                                for (;;)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            });
        job.start();
        quorrin::exit_now_if_jobs_running(7);
        return 3; // not reached while the job runs
    }
    fail_deliberately(mode);
    return 0;
}
