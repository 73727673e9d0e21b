// Background tab jobs: delivery order and thread, failures, start/stop rules, late results.
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "support/temp_install.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using quorrin::CancelFlag;
using quorrin::JobSignals;
using quorrin::LogFn;
using quorrin::ProgressFn;
using quorrin::TabJob;

namespace {

// Creates the one application object on first use, and the thread that does so becomes its main
// thread. The arguments are static because QCoreApplication keeps referring to them. The object is
// never deleted, so it lasts until the process ends.
QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "jobs_test";
    static char *argv[] = {name, nullptr};
    static auto *app = new QCoreApplication(argc, argv);
    return *app;
}

// Polls the condition while running the event loop and returns false when the time is up. An
// already true condition returns without handling any event.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        // Queued reports are delivered only while events are processed, so between two waits a
        // test can rely on nothing arriving.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets a little more time pass with the event loop running, to catch reports that should not come.
void settle(int ms = 100)
{
    // The condition never becomes true, so the full time passes.
    wait_until([] { return false; }, ms);
}

// Records every signal of a job as text, noting any that arrives off the main thread.
class Recorder : public QObject {
public:
    // The connection type can be chosen so that a test can rule out that Qt itself moved the call
    // to the main thread. The recorder has to exist before the job starts in order to see its
    // first report.
    explicit Recorder(TabJob *job, Qt::ConnectionType type = Qt::AutoConnection)
    {
        JobSignals *s = job->signals();
        connect(
            s, &JobSignals::log, this, [this](const QString &text) { note(u"log:"_s + text); }, type);
        connect(
            s, &JobSignals::progress, this,
            [this](int percent, const QString &text) { note(u"progress:%1:%2"_s.arg(percent).arg(text)); }, type);
        connect(
            s, &JobSignals::failed, this, [this](const QString &text) { note(u"failed:"_s + text); }, type);
        connect(
            s, &JobSignals::finished, this,
            [this](const QVariant &result) {
                ++finished;
                last_result = result;
                // An invalid variant means that the run gave no value. It gets its own text to
                // keep it apart from an empty string.
                note(u"finished:"_s + (result.isValid() ? result.toString() : u"<none>"_s));
            },
            type);
    }

    QStringList events;
    int finished = 0;
    QVariant last_result;
    bool off_main_thread = false;

private:
    void note(const QString &event)
    {
        // The list below has no lock, which is fine as long as reports come on the main thread.
        // This check reveals when they do not.
        if (QThread::currentThread() != application().thread())
            off_main_thread = true;
        events << event;
    }
};

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    void TearDown() override
    {
        // The count covers the whole process, so a thread left over from one test would disturb
        // the next one's checks.
        EXPECT_TRUE(wait_until([] { return quorrin::running_job_count() == 0; }));
    }
};

TEST_F(JobsTest, ReportsArriveInOrderOnTheThreadThatMadeTheJob)
{
    std::string app_name;
    std::string os_name;
    // The function runs on the worker thread and writes the two names into locals of the test.
    // They are read only after finished has arrived.
    TabJob job(u"build"_s, [&](CancelFlag &, const LogFn &log, const ProgressFn &progress) {
        app_name = quorrin::current_thread_name();
#if defined(__linux__)
        // Linux limits thread names to 15 characters plus the terminator, so the buffer is ample
        // and "QRN-build" is not cut.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        os_name = name;
#endif
        log(u"a"_s);
        progress(50, u"half"_s);
        // A burst of reports makes it likely that a reordering or a loss would show.
        for (int i = 0; i < 300; ++i)
            log(QString::number(i));
        log(u"b"_s);
        return u"done"_s;
    });
    EXPECT_EQ(job.thread_name(), u"QRN-build"_s);
    // Even a direct connection is called on the main thread: reports are queued there first.
    Recorder recorder(&job, Qt::DirectConnection);
    job.start();
    ASSERT_TRUE(wait_until([&] { return recorder.finished > 0; }));
    // Leaves time for a surplus report, which would make the list longer than the 304 expected
    // events.
    settle();

    QStringList expected = {u"log:a"_s, u"progress:50:half"_s};
    for (int i = 0; i < 300; ++i)
        expected << u"log:"_s + QString::number(i);
    expected << u"log:b"_s << u"finished:done"_s;
    EXPECT_EQ(recorder.events, expected);
    EXPECT_FALSE(recorder.off_main_thread);
    EXPECT_EQ(recorder.last_result.toString(), u"done"_s);
    EXPECT_EQ(app_name, "QRN-build");
#if defined(__linux__)
    EXPECT_EQ(os_name, "QRN-build");
#endif
}

QVariant build(CancelFlag &, const LogFn &log, const ProgressFn &)
{
    log(u"building"_s);
    return QString::fromStdString(quorrin::current_thread_name());
}

TEST_F(JobsTest, NamedFunctionGivesItsNameToTheThread)
{
    // QRN_JOB supplies both the function and its name, so the job is called "build" and its thread
    // "QRN-build".
    TabJob job(QRN_JOB(build));
    EXPECT_EQ(job.name(), u"build"_s);
    Recorder recorder(&job);
    job.start();
    ASSERT_TRUE(wait_until([&] { return recorder.finished > 0; }));
    EXPECT_EQ(recorder.events, (QStringList{u"log:building"_s, u"finished:QRN-build"_s}));
}

TEST_F(JobsTest, FailureArrivesBeforeTheOneFinishedWithNoValue)
{
    struct Case {
        const char *label;
        std::function<void()> fail;
        // Only the beginning is compared, because the call stack that follows differs from build
        // to build. The layout is the message, an empty line, then the type with the message
        // again.
        QString starts_with;
        QString message; // what a user is shown of it
    };
    const Case cases[] = {
        {"application error", [] { throw quorrin::Error("Encoding failed: disk full"); },
         u"Encoding failed: disk full\n\nquorrin::Error: Encoding failed: disk full\nCall stack"_s,
         u"Encoding failed: disk full"_s},
        {"library error", [] { throw std::out_of_range("index 7"); },
         u"index 7\n\nstd::out_of_range: index 7\nCall stack"_s, u"index 7"_s},
        {"not an exception class", [] { throw 42; }, u"unknown exception\n\n"_s, u"unknown exception"_s},
        {"message of two lines", [] { throw quorrin::Error("Preflight failed:\nno model"); },
         u"Preflight failed:\nno model\n\n"_s, u"Preflight failed:\nno model"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TabJob job(u"failing"_s, [&](CancelFlag &, const LogFn &log, const ProgressFn &) -> QVariant {
            log(u"before"_s);
            c.fail();
            // Not reached, since every fail function throws. A result of 1 would otherwise turn up
            // in the finished report.
            return 1;
        });
        Recorder recorder(&job);
        job.start();
        ASSERT_TRUE(wait_until([&] { return recorder.finished > 0; }));
        settle();
        // Must stop the test on a mismatch, because the three events are accessed by index below.
        ASSERT_EQ(recorder.events.size(), 3) << recorder.events.join(u" | "_s).toStdString();
        EXPECT_EQ(recorder.events[0], u"log:before"_s);
        EXPECT_TRUE(recorder.events[1].startsWith(u"failed:"_s + c.starts_with)) << recorder.events[1].toStdString();
        // mid(7) removes the recorder's own "failed:" prefix. The message ends at the first empty
        // line, so the single line break in "Preflight failed:\nno model" stays part of it.
        EXPECT_EQ(quorrin::failure_message(recorder.events[1].mid(7)), c.message);
        EXPECT_EQ(recorder.events[2], u"finished:<none>"_s);
        EXPECT_EQ(recorder.finished, 1);
    }
}

TEST(JobHelpers, FailureMessageOfATextWithoutTraceIsTheWholeText)
{
    // Without an empty line there is nothing to cut off.
    EXPECT_EQ(quorrin::failure_message(u"Process cancelled."_s), u"Process cancelled."_s);
    EXPECT_EQ(quorrin::failure_message(QString()), QString());
}

TEST(JobHelpers, StepProgressMapsOntoItsShareOfTheWhole)
{
    std::vector<std::pair<int, QString>> seen;
    const ProgressFn whole = [&](int percent, const QString &text) { seen.emplace_back(percent, text); };
    // Maps 0 to 100 onto 55 to 85 and drops the fraction: 50 gives 55 + 15 = 70, and 99 gives
    // 84.7, so 84. Input outside the range is clamped, so 140 gives 85 and -5 gives 55, while the
    // text is passed on unchanged behind the label.
    const ProgressFn merge = quorrin::step_progress(whole, 55, 85, u"Merging"_s);
    for (const int percent : {0, 1, 50, 99, 100, 140, -5})
        merge(percent, u"frame %1/100"_s.arg(percent));
    const std::vector<std::pair<int, QString>> expected{
        {55, u"Merging: frame 0/100"_s},  {55, u"Merging: frame 1/100"_s},   {70, u"Merging: frame 50/100"_s},
        {84, u"Merging: frame 99/100"_s}, {85, u"Merging: frame 100/100"_s}, {85, u"Merging: frame 140/100"_s},
        {55, u"Merging: frame -5/100"_s}};
    EXPECT_EQ(seen, expected);
    // Without a receiver the result is an empty function too, so it must be tested before it is
    // called.
    EXPECT_FALSE(quorrin::step_progress({}, 0, 10, u"x"_s));
}

TEST_F(JobsTest, ResultsOfEveryKindComeThroughFinishedOnce)
{
    // A function that returns nothing and one that returns an empty variant must look the same to
    // the receiver.
    TabJob nothing(u"nothing"_s, [](CancelFlag &, const LogFn &, const ProgressFn &) {});
    TabJob empty(u"empty"_s, [](CancelFlag &, const LogFn &, const ProgressFn &) { return QVariant(); });
    TabJob number(u"number"_s, [](CancelFlag &, const LogFn &, const ProgressFn &) { return 5; });
    TabJob list(u"list"_s, [](CancelFlag &, LogFn, ProgressFn) { return QStringList{u"a"_s, u"b"_s}; });
    Recorder r_nothing(&nothing), r_empty(&empty), r_number(&number), r_list(&list);
    // All four run at the same time, so this also shows that each result reaches its own job's
    // signals.
    for (TabJob *job : {&nothing, &empty, &number, &list})
        job->start();
    ASSERT_TRUE(
        wait_until([&] { return r_nothing.finished && r_empty.finished && r_number.finished && r_list.finished; }));
    settle();
    EXPECT_EQ(r_nothing.events, QStringList{u"finished:<none>"_s});
    EXPECT_EQ(r_empty.events, QStringList{u"finished:<none>"_s});
    EXPECT_EQ(r_number.last_result.toInt(), 5);
    EXPECT_EQ(r_list.last_result.toStringList(), (QStringList{u"a"_s, u"b"_s}));
    for (const Recorder *r : {&r_nothing, &r_empty, &r_number, &r_list})
        EXPECT_EQ(r->finished, 1);
}

TEST_F(JobsTest, StartWhileRunningStartsNoSecondThread)
{
    std::atomic<int> runs{0};
    // Holds the function inside its run until the test lets go, so the repeated starts are certain
    // to meet a running job.
    std::atomic<bool> release{false};
    TabJob job(u"slow"_s, [&](CancelFlag &, const LogFn &, const ProgressFn &) {
        ++runs;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Recorder recorder(&job);
    EXPECT_FALSE(job.running());
    job.start();
    // True as soon as start() returns, without waiting for the function to begin.
    EXPECT_TRUE(job.running());
    job.start();
    job.start();
    // Gives a wrongly started second thread time to raise the counter before the first one is
    // released.
    settle(50);
    release = true;
    ASSERT_TRUE(wait_until([&] { return recorder.finished > 0; }));
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_FALSE(job.running());
}

TEST_F(JobsTest, StopOnlyRaisesTheFlagAndStartClearsIt)
{
    // Stop before start: the run is not cancelled.
    TabJob early(u"early"_s, [](CancelFlag &cancel, const LogFn &, const ProgressFn &) { return cancel.is_set(); });
    Recorder r_early(&early);
    // start() clears the flag again, so a stop meant for a run that has not begun is lost.
    early.stop();
    EXPECT_TRUE(early.cancel_flag().is_set());
    early.start();
    ASSERT_TRUE(wait_until([&] { return r_early.finished > 0; }));
    EXPECT_FALSE(r_early.last_result.toBool());

    // Stop while running: the function sees the flag and ends with a partial result.
    std::atomic<bool> started{false};
    TabJob loop(u"loop"_s, [&](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        started = true;
        int rounds = 0;
        while (!cancel.is_set())
            ++rounds, std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return u"stopped after %1 rounds"_s.arg(rounds);
    });
    Recorder r_loop(&loop);
    loop.start();
    // Stopping before this point could come too early to show that a function already at work sees
    // the flag.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    loop.stop(); // returns at once
    EXPECT_TRUE(loop.running());
    ASSERT_TRUE(wait_until([&] { return r_loop.finished > 0; }));
    // Stopping does not discard the result: what the function returns after seeing the flag still
    // comes through finished.
    EXPECT_TRUE(r_loop.last_result.toString().startsWith(u"stopped after"_s));
}

TEST_F(JobsTest, JobIsIdleWhenFinishedArrivesAndCanRunAgain)
{
    std::atomic<int> runs{0};
    TabJob job(u"again"_s, [&](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        ++runs;
        return cancel.is_set();
    });
    std::vector<bool> running_in_slot;
    QObject context;
    QObject::connect(job.signals(), &JobSignals::finished, &context, [&](const QVariant &) {
        // Recorded before the restart below, so it shows the state in which the slot finds the
        // job.
        running_in_slot.push_back(job.running());
        // Restarts only after the first run; otherwise the job would go on forever.
        if (runs == 1) {
            job.stop();  // the next start clears this again
            job.start(); // a finished slot may start the job again
        }
    });
    job.start();
    ASSERT_TRUE(wait_until([&] { return running_in_slot.size() == 2; }));
    settle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(running_in_slot, (std::vector<bool>{false, false}));
}

TEST_F(JobsTest, DeletedJobDeliversNothingLate)
{
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    // The job is a child of this object, so deleting the owner deletes the job with it.
    auto *owner = new QObject;
    auto *job = new TabJob(
        u"orphan"_s,
        [&](CancelFlag &, const LogFn &log, const ProgressFn &progress) {
            log(u"early line"_s);
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log(u"late line"_s);
            progress(100, u"late"_s);
            done = true;
            return u"late result"_s;
        },
        owner);
    Recorder recorder(job);
    job->start();
    // Time for the function to get past its first line and into the waiting loop.
    settle(50);
    // The thread is not stopped by this. It goes on using its log and progress functions after the
    // job object is gone, and those calls must lead nowhere.
    delete owner; // the tab closes while its job runs
    release = true;
    // The function refers to locals of this test, so the test must not return before it is through
    // with them.
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    settle(200);
    for (const QString &event : std::as_const(recorder.events))
        EXPECT_FALSE(event.contains(u"late"_s)) << event.toStdString();
    // A deleted job does not even report finished, so cleanup that has to happen must not depend
    // on that signal.
    EXPECT_EQ(recorder.finished, 0);
}

TEST_F(JobsTest, WaitReturnsWhenTheRunEndsOrTheTimeIsUp)
{
    std::atomic<bool> release{false};
    TabJob job(u"held"_s, [&](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        while (!release && !cancel.is_set())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // With no run in progress there is nothing to wait for, even with a limit of zero.
    EXPECT_TRUE(job.wait(0)); // never started
    Recorder recorder(&job);
    job.start();
    // Nothing has released the function yet, so the limit runs out.
    EXPECT_FALSE(job.wait(30));
    EXPECT_TRUE(job.running());
    // A stop the function honours ends the wait well before its limit; the reports stay queued.
    job.stop();
    EXPECT_TRUE(job.wait(10000));
    EXPECT_FALSE(job.running());
    // The count falls when the run ends, not when its reports have been delivered.
    EXPECT_EQ(quorrin::running_job_count(), 0);
    // wait() handles no events on this thread, so the finished report is still in the queue and
    // arrives only in the loop below.
    EXPECT_EQ(recorder.finished, 0);
    EXPECT_TRUE(wait_until([&] { return recorder.finished == 1; }));
}

TEST_F(JobsTest, RunningJobsDoNotKeepTheProcessAlive)
{
    quorrin::test::TempInstall install(false);
    QProcess process;
    // Needs a process of its own, because the behaviour in question is how a program exits while a
    // job is running.
    process.start(quorrin::test::test_tool(u"diagnostics_helper"_s), {install.root(), u"background-job"_s});
    // A job that kept the process alive would show up as this wait running out.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 7);
    const QFileInfoList sessions = QDir(install.root() + u"/QRN resources/logs"_s).entryInfoList({u"quorrin_*.log"_s});
    // Exactly one session log is expected, and its first entry is accessed next.
    ASSERT_EQ(sessions.size(), 1);
    // This line shows that a job really was running at exit. Without it the test could also pass
    // because the job had already ended.
    EXPECT_TRUE(quorrin::test::read_file(sessions[0].absoluteFilePath())
                    .contains("[INFO] Exiting without waiting for 1 running job(s)."));
}

} // namespace
