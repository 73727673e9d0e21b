// Log files, pruning and step lines.
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using namespace Qt::StringLiterals;
using quorrin::session_log_name;
using quorrin::test::read_file;
using quorrin::test::TempInstall;
using quorrin::test::write_file;

namespace {

QString log_path(const TempInstall &install, const QString &name)
{
    return QDir(install.layout().log_dir).filePath(name);
}

// The final newline is cut off first, because splitting would otherwise add an empty last line and
// upset the counts: "a\nb\n" gives two lines, not three. An empty file still gives one empty line.
QStringList lines_of(const QString &path)
{
    QString text = QString::fromUtf8(read_file(path));
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text.split(u'\n');
}

// Lines (without the time stamp) matching pattern, in file order.
QStringList matching(const QStringList &lines, const QString &pattern)
{
    QStringList out;
    // The pattern may match anywhere in a line, so callers add ^ or $ where the position matters.
    // Whole lines are returned, time stamp included.
    const QRegularExpression re(pattern);
    for (const QString &line : lines) {
        if (re.match(line).hasMatch())
            out << line;
    }
    return out;
}

// A fixed start time makes the session log's name predictable: quorrin_2025-01-31_14-05-09.log.
const QDateTime START(QDate(2025, 1, 31), QTime(14, 5, 9));

// Logging is set up for the whole process, so the files are closed after each test, even one that
// an assertion ended early.
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override { quorrin::close_log_files(); }
};

TEST_F(LoggingTest, BothFilesGetTheirFormatsAndLevels)
{
    TempInstall install;
    auto early = quorrin::get_logger("early"); // made before set-up, as static initialisers do
    auto root = quorrin::configure_logging(START);
    EXPECT_EQ(root->name(), "quorrin");
    // Compares addresses: set-up must return the same logger object that get_logger() hands out,
    // not just one of the same name.
    EXPECT_EQ(root.get(), quorrin::get_logger().get());

    auto child = quorrin::get_logger("openpose_3d");
    // Holds the line number of the debug call just below. The expected debug lines count from it
    // with at(0) to at(5), so the six logging calls must stay on consecutive lines, in this order.
    const int first_line = __LINE__ + 1;
    root->debug("debug only");
    QRN_LOG_INFO(child, "child info {}", u"\u00e9t\u00e9"_s);
    early->warn("early warning");
    root->error("an error");
    root->critical("critical!");
    // A std::string is logged as it stands, so its braces must come out unchanged instead of being
    // read as a format placeholder.
    root->info(std::string("run-time text {not a format}"));

    const QString session = log_path(install, u"quorrin_2025-01-31_14-05-09.log"_s);
    const QString debug = log_path(install, u"latest-debug.log"_s);
    EXPECT_EQ(quorrin::session_log_path(), session);
    const QStringList session_lines = lines_of(session);
    const QStringList debug_lines = lines_of(debug);

    const QString stamp = uR"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )"_s;
    // The complete session log in file order. The "debug only" record is absent because this file
    // leaves out DEBUG.
    const QStringList expected_session = {
        u"[INFO] Quorrin session started."_s,
        u"[INFO] Pruned 0 log file(s) older than four hours."_s,
        u"[INFO] Log file: "_s + QDir::toNativeSeparators(session),
        u"[INFO] Debug log: "_s + QDir::toNativeSeparators(debug),
        u"[INFO] child info \u00e9t\u00e9"_s,
        u"[WARNING] early warning"_s,
        u"[ERROR] an error"_s,
        u"[CRITICAL] critical!"_s,
        u"[INFO] run-time text {not a format}"_s,
    };
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(session_lines.size(), expected_session.size()) << session_lines.join(u'\n').toStdString();
    for (int i = 0; i < session_lines.size(); ++i) {
        // The expected texts are plain text with brackets, dots and paths in them, so they are
        // escaped before being joined to the stamp pattern.
        EXPECT_TRUE(QRegularExpression(stamp + QRegularExpression::escape(expected_session[i]) + u'$')
                        .match(session_lines[i])
                        .hasMatch())
            << session_lines[i].toStdString();
    }

    // The debug log adds DEBUG records and "logger:line", the line of each call, whichever form it takes.
    const auto at = [&](int offset) { return QString::number(first_line + offset); };
    // Unlike the session list, these are already patterns, so their brackets and dots are escaped
    // by hand. The set-up's own line number is left open as \d+.
    const QStringList expected_debug = {
        uR"(\[INFO\] quorrin:\d+ Quorrin session started\.)"_s,
        uR"(\[DEBUG\] quorrin:)"_s + at(0) + u" debug only"_s,
        uR"(\[INFO\] quorrin\.openpose_3d:)"_s + at(1) + u" child info \u00e9t\u00e9"_s,
        uR"(\[WARNING\] quorrin\.early:)"_s + at(2) + u" early warning"_s,
        uR"(\[ERROR\] quorrin:)"_s + at(3) + u" an error"_s,
        uR"(\[CRITICAL\] quorrin:)"_s + at(4) + u" critical!"_s,
        uR"(\[INFO\] quorrin:)"_s + at(5) + uR"( run-time text \{not a format\})"_s,
    };
    for (const QString &pattern : expected_debug)
        EXPECT_EQ(matching(debug_lines, stamp + pattern + u'$').size(), 1) << pattern.toStdString();
    // Ten records are the nine of the session log plus the one DEBUG record.
    EXPECT_EQ(debug_lines.size(), 10);
    // A ":0 " would mean a record that was logged without its source line.
    EXPECT_TRUE(matching(debug_lines, u":0 "_s).isEmpty()) << debug_lines.join(u'\n').toStdString();
    EXPECT_TRUE(matching(session_lines, u"debug only"_s).isEmpty());
}

// The session log is named by the second of the start, so two starts at START share one file and
// append to it. The debug log has a fixed name and is emptied at each start, so it holds the
// second start only.
TEST_F(LoggingTest, SecondStartInTheSameSecondAppendsAndEmptiesTheDebugLog)
{
    TempInstall install;
    quorrin::configure_logging(START)->info("first start");
    quorrin::configure_logging(START)->info("second start");

    const QStringList session = lines_of(log_path(install, session_log_name(START)));
    EXPECT_EQ(matching(session, u"Quorrin session started\\.$"_s).size(), 2);
    const QStringList order = matching(session, u"(first|second) start$"_s);
    ASSERT_EQ(order.size(), 2);
    EXPECT_TRUE(order[0].endsWith(u"first start"_s));
    EXPECT_TRUE(order[1].endsWith(u"second start"_s));

    const QStringList debug = lines_of(log_path(install, u"latest-debug.log"_s));
    EXPECT_EQ(matching(debug, u"Quorrin session started\\.$"_s).size(), 1);
    EXPECT_TRUE(matching(debug, u"first start"_s).isEmpty());
    EXPECT_EQ(matching(debug, u"second start$"_s).size(), 1);

    // A later start in another second gets its own session log; the earlier one stays.
    const QDateTime later = START.addSecs(1);
    // One second later the name ends in 14-05-10, which gives a separate session log.
    quorrin::configure_logging(later)->info("third start");
    EXPECT_TRUE(QFile::exists(log_path(install, session_log_name(later))));
    EXPECT_TRUE(matching(lines_of(log_path(install, session_log_name(START))), u"third start"_s).isEmpty());
}

TEST_F(LoggingTest, SetUpInAnotherFolderLetsGoOfTheEarlierFiles)
{
    TempInstall first;
    quorrin::configure_logging(START)->info("in the first folder");
    // Taken before the second set-up, so any later record reaching the old debug log would show up
    // as a difference. The first install stays alive to the end so that its file can be read
    // again.
    const QByteArray first_debug = read_file(log_path(first, u"latest-debug.log"_s));
    TempInstall second;
    quorrin::configure_logging(START)->info("only in the second folder");
    EXPECT_EQ(matching(lines_of(log_path(second, u"latest-debug.log"_s)), u"only in the second folder"_s).size(), 1);
    EXPECT_EQ(read_file(log_path(first, u"latest-debug.log"_s)), first_debug);
}

TEST_F(LoggingTest, UnwritableLogFolderFailsTheSetUp)
{
    TempInstall install;
    // A folder where the session log should be makes opening it fail.
    QDir().mkpath(log_path(install, session_log_name(START)));
    EXPECT_THROW(quorrin::configure_logging(START), quorrin::Error);
}

// Call this after the file's content is written, because writing would reset the time. Qt can set
// a file's time only while it is open, and ReadWrite opens it without emptying it. A failed
// assertion here leaves this helper only; the calling test goes on.
void set_age(const QString &path, const QDateTime &modified)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

TEST(Pruning, DeletesOnlyFilesStrictlyOlderThanTheCutOff)
{
    TempInstall install;
    const QString logs = install.layout().log_dir;
    // The same moment sets the ages and is passed to prune_folder, so the boundary case is exact.
    // A second reading of the clock would make that file slightly too old.
    const QDateTime now = QDateTime::currentDateTime();
    struct Case {
        const char *name;
        qint64 age_seconds;
        bool survives;
    };
    // The limit is 4 * 3600 = 14400 seconds. A file of 14340 or exactly 14400 seconds survives and
    // one of 14460 goes. The .txt file shows that the extension does not protect a file.
    const Case cases[] = {
        {"fresh.log", 0, true},
        {"young.log", 4 * 3600 - 60, true}, // 3 h 59 min
        {"exactly_at_cutoff.log", 4 * 3600, true},
        {"old.log", 4 * 3600 + 60, false}, // 4 h 1 min
        {"ancient.txt", 30 * 24 * 3600, false},
    };
    for (const Case &c : cases) {
        write_file(logs + u'/' + QString::fromUtf8(c.name), "x");
        set_age(logs + u'/' + QString::fromUtf8(c.name), now.addSecs(-c.age_seconds));
    }
    // Sub-folders are neither entered nor removed, however old.
    write_file(logs + u"/archive/old_inside.log"_s, "x");
    set_age(logs + u"/archive/old_inside.log"_s, now.addDays(-3));

    // The two deleted files are old.log and ancient.txt; the old file inside the archive folder is
    // not counted.
    EXPECT_EQ(quorrin::prune_folder(logs, std::chrono::hours(4), now), 2);
    for (const Case &c : cases)
        EXPECT_EQ(QFile::exists(logs + u'/' + QString::fromUtf8(c.name)), c.survives) << c.name;
    EXPECT_TRUE(QFile::exists(logs + u"/archive/old_inside.log"_s));
}

TEST(Pruning, SetUpPrunesBeforeOpeningAndReportsTheCount)
{
    TempInstall install;
    const QString logs = install.layout().log_dir;
    const QString old_session = logs + u"/quorrin_2020-01-01_00-00-00.log"_s;
    write_file(old_session, "x");
    // The age is measured from the real clock, not from START, which here only names the session
    // log.
    set_age(old_session, QDateTime::currentDateTime().addSecs(-5 * 3600));
    // The crash log has a fixed name but is pruned by age like the rest, which makes the reported
    // count two.
    write_file(logs + u"/latest-crash.log"_s, "x");
    set_age(logs + u"/latest-crash.log"_s, QDateTime::currentDateTime().addSecs(-5 * 3600));

    quorrin::configure_logging(START);
    // This test does not use the LoggingTest fixture, so it closes the files itself before reading
    // them.
    quorrin::close_log_files();
    EXPECT_FALSE(QFile::exists(old_session));
    EXPECT_EQ(matching(lines_of(logs + u'/' + session_log_name(START)),
                       u"\\[INFO\\] Pruned 2 log file\\(s\\) older than four hours\\.$"_s)
                  .size(),
              1);
}

TEST(Pruning, SkipsFilesThatCannotBeDeleted)
{
    TempInstall install;
    const QString logs = install.layout().log_dir;
    const QString stuck = logs + u"/stuck.log"_s;
    const QString gone = logs + u"/gone.log"_s;
    write_file(stuck, "x");
    write_file(gone, "x");
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    set_age(stuck, old);
    set_age(gone, old);
    // Root may delete anything but immutable files; others are stopped by a read-only file there.
    const bool immutable = QProcess::execute(u"chattr"_s, {u"+i"_s, stuck}) == 0;
    // chattr fails where it does not exist, where the file system lacks the flag or where the user
    // may not set it. The test is then skipped, as nothing would stop the deletion.
    if (!immutable)
        GTEST_SKIP() << "cannot make a file undeletable here";
    const int deleted = quorrin::prune_old_logs();
    // The flag is taken off as soon as pruning is done, because until then no clean-up could
    // delete the file either.
    QProcess::execute(u"chattr"_s, {u"-i"_s, stuck});
    // Only the file that really went is counted; the stuck one neither adds to the count nor stops
    // the pruning.
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(QFile::exists(stuck));
    EXPECT_FALSE(QFile::exists(gone));
}

// ---- step lines -------------------------------------------------------------------------------

struct CapturedLog {
    // The sink keeps a reference to this stream, so it is declared before the logger and outlives
    // it. For the same reason a copy of this struct would still log into the original's stream.
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger;

    CapturedLog()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(text);
        // Only level and message are written, without a time stamp, so the tests can compare whole
        // lines.
        sink->set_pattern("%l|%v");
        logger = std::make_shared<spdlog::logger>("steps", sink);
        logger->set_level(spdlog::level::trace);
    }
    // Splits by line, not by record: a failure's trace gives several lines, and only its first one
    // carries the level prefix. The stream is left as it is, so this can be called again.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(text.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST(StepLogger, NumbersStepsWithAtLeastThreeDigits)
{
    CapturedLog log;
    quorrin::StepLogger steps(log.logger);
    steps.step("resource directories ready", "create QApplication");
    steps.step("no next");
    // Two steps are logged before the loop and 996 in it (3 to 998), so the next two calls get the
    // numbers 999 and 1000, where the width grows to four digits.
    for (int i = 3; i < 999; ++i)
        steps.step("filler");
    steps.step("last three-digit", "more");
    steps.step("four digits");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[0], "info|[STEP 001] OK: resource directories ready | next=create QApplication");
    EXPECT_EQ(lines[1], "info|[STEP 002] OK: no next");
    EXPECT_EQ(lines[998], "info|[STEP 999] OK: last three-digit | next=more");
    EXPECT_EQ(lines[999], "info|[STEP 1000] OK: four digits");
}

// A failure is logged under the number the next step would have had but does not use it up, so 002
// appears twice: once as FAILED and once as OK.
TEST(StepLogger, FailedStepKeepsTheNumberForTheNextGoodStep)
{
    CapturedLog log;
    quorrin::StepLogger steps(log.logger);
    steps.step("one");
    steps.fail("load settings", quorrin::Error("disk gone"));
    steps.step("two");
    const auto lines = log.lines();
    // Only a minimum is checked, because the length of the trace varies. That is also why the last
    // step is found with back().
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "info|[STEP 001] OK: one");
    EXPECT_EQ(lines[1], "error|[STEP 002] FAILED: load settings: disk gone");
    // The failure's trace follows on the next lines.
    EXPECT_EQ(lines[2], "quorrin::Error: disk gone");
    EXPECT_EQ(lines.back(), "info|[STEP 002] OK: two");
    EXPECT_EQ(steps.counter(), 2);
}

// A wrapped operation that succeeds takes two numbers, one for starting and one for finishing, and
// its result is passed back. One that throws logs its start and a FAILED line, and the exception
// then reaches the caller.
TEST(StepLogger, WrapLogsAroundTheOperationAndPassesFailuresOn)
{
    CapturedLog log;
    quorrin::StepLogger steps(log.logger);
    EXPECT_EQ(steps.wrap(
                  "scan", [] { return 42; }, std::string("next thing")),
              42);
    steps.wrap("quiet", [] {});
    // The return type is spelled out because a lambda that only throws would otherwise count as
    // returning void.
    EXPECT_THROW(steps.wrap("doomed", []() -> int { throw quorrin::Error("nope"); }), quorrin::Error);

    std::vector<std::string> heads;
    // Keeps the first line of each record and drops the trace lines of the failure, which have no
    // level prefix.
    for (const std::string &line : log.lines()) {
        if (line.rfind("info|", 0) == 0 || line.rfind("error|", 0) == 0)
            heads.push_back(line);
    }
    const std::vector<std::string> expected = {
        "info|[STEP 001] OK: starting scan | next=finish scan",
        "info|[STEP 002] OK: finished scan | next=next thing",
        "info|[STEP 003] OK: starting quiet | next=finish quiet",
        "info|[STEP 004] OK: finished quiet",
        "info|[STEP 005] OK: starting doomed | next=finish doomed",
        "error|[STEP 006] FAILED: doomed: nope",
    };
    EXPECT_EQ(heads, expected);
}

} // namespace

TEST_F(LoggingTest, QtMessagesBecomeLogRecords)
{
    TempInstall install;
    quorrin::configure_logging(START);
    quorrin::route_qt_messages_to_log();
    qWarning("a note from Qt %d", 7);
    // The message handler belongs to the whole process, so Qt's default one is put back before the
    // checks, and later tests do not log through this one.
    qInstallMessageHandler(nullptr);
    const QStringList debug = lines_of(log_path(install, u"latest-debug.log"_s));
    // Any line number is accepted, since Qt may leave out the source position of a message in
    // release builds.
    EXPECT_EQ(matching(debug, uR"(\[WARNING\] quorrin\.qt:\d+ a note from Qt 7$)"_s).size(), 1)
        << debug.join(u'\n').toStdString();
}
