// The contract shared by the pipelines that clean up after Stop: when the clean-up runs, what a stopped
// run reports, and which recorded files go.

#include "quorrin/engine/video/stoppable_run.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/media/media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// How the work step ends, set apart from whether Stop was pressed, so that the cases can combine
// the two freely.
enum class Steps { Return, Throw };

// What one run left behind. The result and the error exclude each other: a run either returns a
// file name or throws, and the empty optional shows that nothing was returned.
struct Outcome {
    std::optional<QString> result; // nothing when the run threw
    QString error;
    bool cleaned_up = false;
    QStringList log;
};

// Runs one scripted job. The step sets the cancel flag but doesn't check it, so any "Process
// cancelled." comes from run_stoppable itself.
Outcome run(Steps steps, bool cancel_before, bool cancel_during)
{
    CancelFlag cancel;
    if (cancel_before)
        cancel.set();
    Outcome outcome;
    const LogFn log = [&](const QString &line) { outcome.log.append(line); };
    try {
        outcome.result = run_stoppable(
            cancel, log, nullptr,
            [&](const LogFn &step_log, const ProgressFn &progress) {
                // Null callbacks arrive as callbacks that do nothing.
                progress(50, u"half"_s);
                step_log(u"step"_s);
                if (cancel_during)
                    cancel.set();
                // Thrown after the flag may have been set, which gives the case where a failure
                // and a stop meet.
                if (steps == Steps::Throw)
                    throw Error(u"Broken step."_s);
                return u"out.mp4"_s;
            },
            [&](const LogFn &clean_log) {
                outcome.cleaned_up = true;
                clean_log(u"cleaned"_s);
            });
    } catch (const Error &e) {
        outcome.error = e.message();
    }
    return outcome;
}

} // namespace

// Clean-up depends on the flag, not on the failure: an error without a stop leaves the files
// alone. When both happen, the step's own error is the one reported.
TEST(StoppableRun, StopAfterTheLastStepStillCleansUpAndReportsNoFile)
{
    const struct {
        const char *name;
        Steps steps;
        bool cancel_before;
        bool cancel_during;
        std::optional<QString> result;
        QString error;
        bool cleaned_up;
    } cases[] = {
        {"finished", Steps::Return, false, false, u"out.mp4"_s, {}, false},
        {"stopped after the last step", Steps::Return, false, true, std::nullopt, u"Process cancelled."_s, true},
        {"stopped before it began", Steps::Return, true, false, std::nullopt, u"Process cancelled."_s, true},
        {"failed without a stop", Steps::Throw, false, false, std::nullopt, u"Broken step."_s, false},
        {"failed after a stop", Steps::Throw, false, true, std::nullopt, u"Broken step."_s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.steps, c.cancel_before, c.cancel_during);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.cleaned_up, c.cleaned_up);
        // "step" is expected even for the run stopped before it began, so the work is still called
        // and the flag is checked afterwards. Comparing the whole list also proves that clean-up
        // runs once, after the step.
        const QStringList log = c.cleaned_up ? QStringList{u"step"_s, u"cleaned"_s} : QStringList{u"step"_s};
        EXPECT_EQ(outcome.log, log);
    }
}

// Recorded names may include files that were never written. They are passed over without a log
// line or a count, so two names give 1, and an unrecorded neighbour stays.
TEST(StoppableRun, RemovesTheRecordedFilesThatExist)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString written = dir.filePath(u"written.mp4"_s);
    const QString never = dir.filePath(u"never.mp4"_s);
    const QString kept = dir.filePath(u"kept.mp4"_s);
    for (const QString &path : {written, kept}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QStringList log;
    EXPECT_EQ(remove_created_files({written, never}, [&](const QString &line) { log.append(line); }), 1);
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(QFile::exists(written));
    EXPECT_TRUE(QFile::exists(kept));
#ifndef _WIN32
    // A dangling link is a file the run made too.
    const QString link = dir.filePath(u"link.mp4"_s);
    ASSERT_TRUE(QFile::link(never, link));
    EXPECT_EQ(remove_created_files({link}, nullptr), 1);
    // QFile::exists follows links and would call a dangling one missing even while it is still
    // there, so the link itself is checked.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
#endif
}
