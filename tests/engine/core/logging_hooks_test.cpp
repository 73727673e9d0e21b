// Failure hooks: uncaught failures of application threads, failure descriptions, and the fault
// file of a process that dies (a helper program crashed on purpose).
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using quorrin::test::read_file;
using quorrin::test::TempInstall;

namespace {

// A missing file reads as empty text, so run_helper can collect both logs even when a run left
// only one of them, and a test then fails on the content it expected.
QString text_of(const QString &path)
{
    return QFile::exists(path) ? QString::fromUtf8(read_file(path)) : QString();
}

} // namespace

namespace hooks_test {

// Lives in a named namespace because the tests compare the printed type name: inside an unnamed
// one, the name would not read hooks_test::DerivedFailure.
struct DerivedFailure : quorrin::Error {
    using quorrin::Error::Error;
};

// Kept out of line so that the throw has a stack frame of its own instead of being merged into the
// calling test or lambda.
[[gnu::noinline]] void throw_derived(const char *message)
{
    throw DerivedFailure(message);
}

} // namespace hooks_test

namespace {

using hooks_test::throw_derived;

class HooksTest : public ::testing::Test {
protected:
    // The order matters: install_exception_logging takes the logger that configure_logging
    // returns. The install member is already built by now, so its log folder is known.
    void SetUp() override
    {
        logger = quorrin::configure_logging();
        quorrin::install_exception_logging(logger, install.layout().log_dir);
    }
    // Runs before the fixture's members are destroyed, so the log files are closed while install
    // still exists.
    void TearDown() override { quorrin::close_log_files(); }

    QString log_file(const QString &name) const { return QDir(install.layout().log_dir).filePath(name); }

    // Declared before logger and therefore destroyed after it.
    TempInstall install;
    std::shared_ptr<spdlog::logger> logger;
};

TEST_F(HooksTest, FailureEscapingANamedThreadIsRecordedInAllThreeFiles)
{
    // The thread wrapper has to catch the failure itself, since an exception leaving a thread
    // function would terminate the whole test program. The join ensures that the records are
    // written before the files are read.
    quorrin::start_app_thread("worker", [] { throw_derived("worker gave up"); }).join();

    const QString crash = text_of(log_file(u"latest-crash.log"_s));
    EXPECT_TRUE(
        crash.startsWith(u"Unhandled exception from thread worker\n\nhooks_test::DerivedFailure: worker gave up\n"_s))
        << crash.toStdString();
    // The stack is the one the failure was raised on, not the catching thread wrapper's.
    EXPECT_TRUE(crash.contains(u"Call stack where raised"_s)) << crash.toStdString();

    // One pattern serves both logs: the optional group matches the "quorrin:<line> " that the
    // debug log puts before a message and the session log does not.
    const QRegularExpression headline(
        uR"(\[CRITICAL\] (quorrin:\d+ )?Unhandled exception from thread worker:\nhooks_test::DerivedFailure: worker gave up\n)"_s);
    EXPECT_TRUE(headline.match(text_of(log_file(u"latest-debug.log"_s))).hasMatch());
    EXPECT_TRUE(headline.match(text_of(quorrin::session_log_path())).hasMatch());
}

// The two logs treat repeated failures differently: the crash file is replaced by each failure,
// while the session log collects them.
TEST_F(HooksTest, CrashFileHoldsOnlyTheLastFailure)
{
    quorrin::start_app_thread("first", [] { throw quorrin::Error("first failure"); }).join();
    // An int has no what() text, so the description can give only its type: "unknown exception
    // (int)".
    quorrin::start_app_thread("second", [] { throw 42; }).join();
    const QString crash = text_of(log_file(u"latest-crash.log"_s));
    EXPECT_TRUE(crash.startsWith(u"Unhandled exception from thread second\n\nunknown exception (int)\n"_s))
        << crash.toStdString();
    EXPECT_FALSE(crash.contains(u"first failure"_s));
    // The session log keeps both.
    const QString session = text_of(quorrin::session_log_path());
    EXPECT_TRUE(session.contains(u"Unhandled exception from thread first:"_s));
    EXPECT_TRUE(session.contains(u"Unhandled exception from thread second:"_s));
}

TEST_F(HooksTest, InstallationIsLoggedWithBothFileNames)
{
    const QString expected = u"[INFO] Exception logging installed. crash_log="_s +
                             QDir::toNativeSeparators(log_file(u"latest-crash.log"_s)) + u" fault_log="_s +
                             QDir::toNativeSeparators(log_file(u"latest-faulthandler.log"_s)) + u'\n';
    EXPECT_TRUE(text_of(quorrin::session_log_path()).contains(expected));
    // The fault file is opened (created) at installation, before anything goes wrong.
    EXPECT_TRUE(QFile::exists(log_file(u"latest-faulthandler.log"_s)));
}

TEST(DescribeException, NamesTypeMessageAndWhereItWasRaised)
{
    try {
        throw_derived("bad input");
    } catch (const std::exception &e) {
        // Caught through a base: the dynamic type is named and the raising stack is found.
        const std::string text = quorrin::describe_exception(e);
        // With a start position of 0, rfind can match only at the very beginning, so a result of 0
        // means "starts with". The expected text stops after "#0 " because the frames themselves
        // differ between builds.
        EXPECT_EQ(
            text.rfind(
                "hooks_test::DerivedFailure: bad input\nCall stack where raised (most recent call first):\n  #0 ", 0),
            0u)
            << text;
    }
    // A failure that was never thrown has no raising stack: the current one stands in.
    const std::string unthrown = quorrin::describe_exception(quorrin::Error("not thrown"));
    EXPECT_EQ(unthrown.rfind("quorrin::Error: not thrown\nCall stack where caught", 0), 0u) << unthrown;
    try {
        throw 7;
    } catch (...) {
        EXPECT_EQ(quorrin::describe_current_exception().rfind("unknown exception (int)\n", 0), 0u);
    }
}

TEST(ThreadSource, NamesTheMainThreadAndNamedAndUnnamedThreads)
{
    EXPECT_EQ(quorrin::current_thread_source(), "main thread");
    std::string named, unnamed;
    // Each thread is joined before the next statement, so the captured strings are read only after
    // their writer has ended.
    quorrin::start_app_thread("QRN-build", [&] { named = quorrin::current_thread_source(); }).join();
    // A plain std::thread does not pass through start_app_thread and so has no name to report.
    std::thread([&] { unnamed = quorrin::current_thread_source(); }).join();
    EXPECT_EQ(named, "thread QRN-build");
    EXPECT_EQ(unnamed, "thread <unknown>");
}

// ---- processes that die -----------------------------------------------------------------------

struct HelperRun {
    QProcess::ExitStatus status;
    // Meaningful only when status is NormalExit; Qt does not define the code of a crashed process.
    int exit_code;
    QString fault;
    QString crash;
    QString standard_error;
};

// Runs the helper in a process of its own, so a deliberate crash ends the helper and not the test
// program. It gives the helper up to 30 seconds, then gathers its exit state, both log files and
// its error output. The check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
HelperRun run_helper(const TempInstall &install, const QString &mode)
{
    QProcess process;
    process.start(quorrin::test::test_tool(u"diagnostics_helper"_s), {install.root(), mode});
    EXPECT_TRUE(process.waitForFinished(30000)) << mode.toStdString();
    const QDir logs(install.root() + u"/QRN resources/logs"_s);
    // The values must follow the field order of HelperRun. Three of them are QStrings, so the
    // compiler would not notice if the fault and crash texts were swapped.
    return {process.exitStatus(), process.exitCode(), text_of(logs.filePath(u"latest-faulthandler.log"_s)),
            text_of(logs.filePath(u"latest-crash.log"_s)), QString::fromUtf8(process.readAllStandardError())};
}

TEST(FaultHandler, FatalFaultLeavesAReportWithEveryThreadsStack)
{
    struct Case {
        const char *mode;
        const char *fault;
    };
    // Running out of stack arrives as a segmentation fault too, hence the same name for "segv" and
    // "overflow".
    const Case cases[] = {
        {"segv", "Segmentation fault"}, {"overflow", "Segmentation fault"}, // reported from a stack of its own
        {"abort", "Aborted"},           {"fpe", "Floating-point exception"}, {"ill", "Illegal instruction"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Reports are appended to the fault file, so each case needs a fresh install to see its
        // own report alone.
        TempInstall install(false);
        const HelperRun run = run_helper(install, QString::fromUtf8(c.mode));
        EXPECT_EQ(run.status, QProcess::CrashExit);
        const QString report = run.fault;
        EXPECT_TRUE(report.contains(u"==== Fatal error: "_s + QString::fromUtf8(c.fault))) << report.toStdString();
        // The crashing thread and the idle helper thread each come with frames.
        const QRegularExpression current(uR"(\nCurrent thread \d+ [^\n]*\(most recent call first\):\n[^\n]+\n)"_s);
        // Both patterns demand at least one non-empty line after the thread's heading, so a
        // heading without frames does not match.
        const QRegularExpression other(uR"(\nThread \d+ "QRN-idle" \(most recent call first\):\n[^\n]+\n)"_s);
        EXPECT_TRUE(current.match(report).hasMatch()) << report.toStdString();
        EXPECT_TRUE(other.match(report).hasMatch()) << report.toStdString();
        // The closing line shows that the handler got through the whole report before the process
        // died.
        EXPECT_TRUE(report.endsWith(u"==== end of report ====\n"_s));
    }
}

TEST(FaultHandler, ReportsAreAppendedAcrossRuns)
{
    // All three runs share this install, which is what lets the reports pile up in one file.
    TempInstall install(false);
    run_helper(install, u"segv"_s);
    const HelperRun second = run_helper(install, u"abort"_s);
    EXPECT_EQ(second.fault.count(u"==== Fatal error: "_s), 2);
    EXPECT_LT(second.fault.indexOf(u"Segmentation fault"_s), second.fault.indexOf(u"Aborted"_s));
    // A run that does not fail adds nothing.
    const HelperRun quiet = run_helper(install, u"none"_s);
    EXPECT_EQ(quiet.status, QProcess::NormalExit);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.fault, second.fault);
}

TEST(FaultHandler, UncaughtFailuresAreRecordedBeforeTheProcessAborts)
{
    struct Case {
        const char *mode;
        const char *headline;
        const char *message;
    };
    const Case cases[] = {
        {"uncaught", "Unhandled exception from main thread\n\n", "deliberate failure on the main thread"},
        {"unnamed-thread", "Unhandled exception from thread <unknown>\n\n", "deliberate failure on an unnamed thread"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        TempInstall install(false);
        const HelperRun run = run_helper(install, QString::fromUtf8(c.mode));
        EXPECT_EQ(run.status, QProcess::CrashExit);
        // The headline already ends with a blank line, so the type and message follow it directly.
        // The same text must appear at the start of the crash file and somewhere in the error
        // output.
        const QString expected = QString::fromUtf8(c.headline) + u"quorrin::Error: "_s + QString::fromUtf8(c.message);
        EXPECT_TRUE(run.crash.startsWith(expected)) << run.crash.toStdString();
        EXPECT_TRUE(run.standard_error.contains(expected)) << run.standard_error.toStdString();
        // The abort that follows is a fatal fault too.
        EXPECT_TRUE(run.fault.contains(u"==== Fatal error: Aborted"_s));
    }
}

} // namespace
