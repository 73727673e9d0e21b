/*
 * Turns exceptions that nothing caught into text and writes that text to the log, a crash file and
 * standard error. Failures arrive by two paths, the terminate handler and the catch-all around a
 * thread body, and both go through record_uncaught_exception to record_text. The logger, crash
 * path and earlier terminate handler sit in one mutex-guarded Hooks object that
 * install_exception_logging fills. With the Microsoft runtime a thread takes on the terminate
 * handler only as it starts, so installation has to come before start_app_thread for that thread
 * to be covered.
 */
#include "quorrin/engine/core/debug.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/platform/diagnostics.h"

#include <QDir>
#include <QFile>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Each thread starts with its own empty copy, so no lock is needed and a name never leaks into
// another thread.
thread_local std::string t_thread_name;

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    QString crash_path; // empty until install_exception_logging
    bool terminate_installed = false;
    std::terminate_handler previous_terminate = nullptr;
};

Hooks &hooks()
{
    // Never destroyed: a failure may be recorded while static objects are being torn down.
    static auto *instance = new Hooks;
    return *instance;
}

// Drops every trailing line feed, so "a\n\n" becomes "a"; only the log line uses it, while the
// crash file and standard error keep the text as it came.
std::string strip_final_newline(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void record_text(const std::string &source, const std::string &text)
{
    Hooks &h = hooks();
    std::shared_ptr<spdlog::logger> logger;
    QString crash_path;
    {
        // Copies what is needed and lets go of the lock at the end of the block. The mutex is not
        // recursive, so still holding it at the crash file step below would deadlock.
        std::lock_guard lock(h.mutex);
        // Before installation there is no logger in the hooks, so the application's general one
        // stands in.
        logger = h.logger ? h.logger : get_logger();
        crash_path = h.crash_path;
    }
    const std::string headline = "Unhandled exception from " + source;
    QRN_LOG_CRITICAL(logger, "{}:\n{}", headline, strip_final_newline(text));
    const std::string report = headline + "\n\n" + text;
    if (!crash_path.isEmpty()) {
        // Whole-file rewrite under the lock so that two failing threads cannot interleave; the last
        // one wins.
        std::lock_guard lock(h.mutex);
        QFile crash(crash_path);
        // A short write counts as a failure just like a failed open. Either is only reported on
        // standard error, and the report itself is still printed there afterwards.
        if (!crash.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            crash.write(report.data(), qint64(report.size())) != qint64(report.size())) {
            const std::string problem =
                "could not write " + crash_path.toStdString() + ": " + crash.errorString().toStdString() + "\n";
            std::fputs(problem.c_str(), stderr);
        }
    }
    std::fputs((report).c_str(), stderr);
    std::fflush(stderr);
}

// Must not return, as the standard demands of a terminate handler: each path ends in abort, even
// when the previous handler comes back.
[[noreturn]] void on_terminate()
{
    static std::atomic<bool> reporting{false};
    std::terminate_handler previous = nullptr;
    {
        Hooks &h = hooks();
        // Held only for the copy, because record_text locks the same mutex further down.
        std::lock_guard lock(h.mutex);
        previous = h.previous_terminate;
    }
    // The exchange lets just the first failing thread record; a later one, or a failure raised
    // while recording, finds true and goes on to the previous handler. A terminate without an
    // active exception stops at the first test and leaves the flag unused.
    if (std::exception_ptr failure = std::current_exception(); failure && !reporting.exchange(true)) {
        record_uncaught_exception(current_thread_source(), failure);
        // Recorded in full above; the default handler would only repeat the type and message.
        std::abort();
    }
    if (previous)
        previous();
    std::abort();
}

} // namespace

std::string exception_type_name(const std::exception &e)
{
    // typeid on a reference to a polymorphic type yields the dynamic type, so a derived exception
    // caught as std::exception keeps its own name.
    return platform::type_display_name(typeid(e));
}

std::string current_call_stack()
{
    return platform::call_stack_text(1);
}

std::string describe_exception(const std::exception &e)
{
    std::string text = exception_type_name(e) + ": " + e.what() + "\n";
    // The thrown object is the most-derived object; e may be a base sub-object of it.
    const std::string raised = platform::call_stack_at_throw(dynamic_cast<const void *>(&e), typeid(e));
    if (!raised.empty())
        return text + "Call stack where raised (most recent call first):\n" + raised;
    return text + "Call stack where caught (most recent call first):\n" + platform::call_stack_text(1);
}

std::string describe_current_exception()
{
    const std::exception_ptr failure = std::current_exception();
    if (!failure)
        return "no exception\n";
    try {
        // An exception_ptr cannot be inspected directly; throwing it again lets the catch clauses
        // sort std::exception from everything else.
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return describe_exception(e);
    } catch (...) {
        std::string text = "unknown exception";
#if defined(__GLIBCXX__)
        if (const std::type_info *type = abi::__cxa_current_exception_type())
            text += " (" + platform::type_display_name(*type) + ")";
#endif
        return text + "\nCall stack where caught (most recent call first):\n" + platform::call_stack_text(1);
    }
}

void record_uncaught_exception(const std::string &source, const std::exception &e)
{
    record_text(source, describe_exception(e));
}

void record_uncaught_exception(const std::string &source, const std::exception_ptr &failure)
{
    // A null pointer records nothing; passing one to std::rethrow_exception would be undefined
    // behaviour.
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        // Has to be called inside this catch block, since describe_current_exception reads the
        // exception being handled.
        record_text(source, describe_current_exception());
    }
}

void install_exception_logging(const std::shared_ptr<spdlog::logger> &logger, const QString &log_dir)
{
    const QString crash_path = QDir(log_dir).filePath(u"latest-crash.log"_s);
    const QString fault_path = QDir(log_dir).filePath(u"latest-faulthandler.log"_s);
    // Comes before any hook is changed, so when this throws, the earlier logger, crash path and
    // terminate handler stay in force.
    if (!platform::install_fault_handler(fault_path.toStdString()))
        throw Error(u"Could not open the fault log "_s + QDir::toNativeSeparators(fault_path) + u'.');
    {
        Hooks &h = hooks();
        std::lock_guard lock(h.mutex);
        h.logger = logger;
        h.crash_path = crash_path;
        // Done once only. On a second call std::set_terminate would return on_terminate itself,
        // and on_terminate would then call itself without end as its own predecessor.
        if (!h.terminate_installed) {
            h.previous_terminate = std::set_terminate(on_terminate);
            h.terminate_installed = true;
        }
    }
    QRN_LOG_INFO(logger, "Exception logging installed. crash_log={} fault_log={}",
                 QDir::toNativeSeparators(crash_path).toStdString(),
                 QDir::toNativeSeparators(fault_path).toStdString());
}

bool exception_logging_installed()
{
    Hooks &h = hooks();
    std::lock_guard lock(h.mutex);
    // The crash path doubles as the installed mark, as nothing clears it once set.
    return !h.crash_path.isEmpty();
}

std::string current_thread_name()
{
    return t_thread_name;
}

void set_current_thread_name(const std::string &name)
{
    t_thread_name = name;
    platform::set_os_thread_name(name);
}

std::string current_thread_source()
{
    if (std::this_thread::get_id() == g_main_thread)
        return "main thread";
    return "thread " + (t_thread_name.empty() ? std::string("<unknown>") : t_thread_name);
}

std::thread start_app_thread(const std::string &name, std::function<void()> body)
{
    // The name and body are owned by the closure, so the caller's arguments may go away while the
    // thread runs.
    return std::thread([name, body = std::move(body)] {
        set_current_thread_name(name);
#if defined(_MSC_VER)
        // The Microsoft runtime keeps one terminate handler per thread.
        if (exception_logging_installed())
            std::set_terminate(on_terminate);
#endif
        try {
            body();
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind &) {
            throw; // thread cancellation must unwind on
#endif
        } catch (...) {
            // Uses the name given at the start, so the report keeps it even if body has renamed
            // the thread.
            record_uncaught_exception("thread " + name, std::current_exception());
        }
    });
}

} // namespace quorrin
