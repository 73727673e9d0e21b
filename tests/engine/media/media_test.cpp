// ctest-labels: ffmpeg
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/media/media.h"

#include "support/clips.h"
#include "support/temp_install.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#endif

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::media_detail::LineSplitter;

namespace {

QString fake()
{
    return test::test_tool(u"fake_process"_s);
}

// Runs the fake child with a script and returns the result; log lines and progress are collected.
struct Recorder {
    QStringList log;
    std::vector<std::pair<int, QString>> progress;
    // The callbacks capture this recorder by address. It must therefore outlive the run and stay
    // where it is, and any copy of the returned options still writes into the same recorder.
    RunOptions options()
    {
        RunOptions o;
        o.log = [this](const QString &line) { log.append(line); };
        o.progress = [this](int percent, const QString &text) { progress.emplace_back(percent, text); };
        return o;
    }
};

// The script travels to the child through an environment variable, not the command line, so the
// arguments stay free for tests that look at them. The override is a local, so it lasts for the
// whole run, which blocks until the child has ended.
ProcessResult run_fake(const QString &script, RunOptions options = {}, const QStringList &extra = {})
{
    test::EnvOverride env("QRN_FAKE_PROCESS", script);
    return run_process(QStringList{fake()} + extra, options);
}

// Turns the expected exception into a string that can be compared. If the body throws nothing, a
// marker text comes back that matches no real message. Other exception types pass through and fail
// the test.
QString media_error_of(const std::function<void()> &body)
{
    try {
        body();
    } catch (const MediaError &e) {
        return e.message();
    }
    return u"<no MediaError>"_s;
}

#ifndef _WIN32
// Signal 0 sends nothing and only asks whether the process exists. Any error other than ESRCH,
// such as a lack of permission, still means that it does. The check for a positive pid matters
// because kill treats 0 and negative numbers as process groups; an unreadable pid parses as 0 and
// counts as gone. A child that ended but was not yet waited for still counts as existing.
bool process_exists(const QString &pid_file)
{
    const pid_t pid = pid_t(test::read_file(pid_file).trimmed().toLongLong());
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}
#endif

} // namespace

// ---- pure helpers ------------------------------------------------------------------------------

TEST(MediaParsing, FfmpegFrameNumber)
{
    // Three outcomes are kept apart: N/A reads as frame 0, a missing number is no value at all,
    // and a number too large for the type sticks at LLONG_MAX instead of wrapping. With two
    // counters in a line, the first one wins.
    const std::vector<std::pair<QString, std::optional<long long>>> cases = {
        {u"frame=  120 fps= 24 q=28.0 size=     256kB"_s, 120},
        {u"frame=N/A fps=0.0 q=-0.0"_s, 0},
        {u"frame="_s, std::nullopt},
        {u"frame=   \n"_s, std::nullopt},
        {u"size=  12kB time=00:00:01.00"_s, std::nullopt},
        {u"[out] frame=7 frame=9"_s, 7},
        {u"frame=99999999999999999999999"_s, LLONG_MAX},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(parse_ffmpeg_frame(line), expected) << line.toStdString();
}

TEST(MediaParsing, FrameRates)
{
    // Whatever is not a usable rate falls back to 25, including a zero denominator, a second slash
    // and the words inf and nan, which number parsers commonly accept. Blanks around a plain
    // number are allowed.
    const std::vector<std::pair<QString, double>> cases = {
        {u"30000/1001"_s, 30000.0 / 1001.0},
        {u"25/1"_s, 25.0},
        {u"0/0"_s, 25.0},
        {u"24"_s, 24.0},
        {u" 12.5 "_s, 12.5},
        {u""_s, 25.0},
        {u"fast"_s, 25.0},
        {u"a/2"_s, 25.0},
        {u"30/x"_s, 25.0},
        {u"1/2/3"_s, 25.0},
        {u"inf"_s, 25.0},
        {u"nan/1"_s, 25.0},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_DOUBLE_EQ(parse_fps(text), expected) << text.toStdString();
    // The second argument replaces the fallback of 25.
    EXPECT_DOUBLE_EQ(parse_fps(u"0/0"_s, 30.0), 30.0);
}

TEST(MediaParsing, CommandLineQuotesOnlyArgumentsWithBlanks)
{
    // Only a space leads to quoting. A tab does not, and a quote mark inside an argument is copied
    // as it stands, so the result is meant for reading in a log, not for handing to a shell.
    EXPECT_EQ(media_detail::format_command({u"C:/ff mpeg/ffmpeg.exe"_s, u"-i"_s, u"my clip.mp4"_s, u"-vf"_s,
                                            u"scale='a b'"_s, u"out\"x.mp4"_s, u"tab\there"_s}),
              u"\"C:/ff mpeg/ffmpeg.exe\" -i \"my clip.mp4\" -vf \"scale='a b'\" out\"x.mp4 tab\there"_s);
}

TEST(MediaParsing, LineSplitterHandlesEveryLineEndAcrossChunks)
{
    // The same bytes fed whole and one byte at a time must give the same lines: a CRLF split over two
    // reads is one line end, and a multi-byte character split over two reads is decoded whole.
    const QByteArray bytes = "a\r\nb\rc\n\nd\xc3\xa9\r\r\ne\xff"
                             "f";
    // Each kind of line end becomes a single line feed. The run of two CRs and an LF counts as two
    // ends, a bare CR followed by a CRLF, which is why an empty line comes after the accented one.
    const QStringList expected{u"a\n"_s, u"b\n"_s, u"c\n"_s, u"\n"_s, u"d\u00e9\n"_s, u"\n"_s};
    // A chunk of 2 is the telling one: the first chunk ends between the CR and LF after a, and a
    // later one ends between the two bytes of the accented letter.
    for (const int chunk : {int(bytes.size()), 1, 2}) {
        LineSplitter splitter;
        QStringList lines;
        for (qsizetype i = 0; i < bytes.size(); i += chunk)
            lines += splitter.feed(QByteArrayView(bytes).sliced(i, std::min<qsizetype>(chunk, bytes.size() - i)));
        EXPECT_EQ(lines, expected) << "chunk " << chunk;
        // The byte 0xff is never valid in UTF-8 and comes out as the replacement character. The
        // rest has no line end, so only finish hands it over, and it does so without adding a line
        // feed.
        EXPECT_EQ(splitter.finish(), u"e\ufffdf"_s);
        // The first call emptied the splitter, so a second one must not return the same text
        // again.
        EXPECT_EQ(splitter.finish(), std::nullopt);
    }
}

TEST(MediaParsing, FfmpegArgsConvertEveryKind)
{
    test::TempInstall install;
    // Numbers keep their kind: the integer 30 stays 30 while the double 30.0 keeps its decimal. A
    // std::string is taken as UTF-8, and a list is spliced in as separate arguments instead of
    // being joined.
    const QStringList args = ffmpeg_args("-y", u"-i"_s, std::string("caf\xc3\xa9.mp4"), "-r", 30, 29.97, 30.0,
                                         QStringList{u"-c:v"_s, u"libx264"_s}, 12LL, std::filesystem::path("o/x.mp4"));
    // The program comes first. Nothing has been installed yet, so it is the bare name, left to the
    // search path.
    EXPECT_EQ(args, (QStringList{u"ffmpeg"_s, u"-y"_s, u"-i"_s, u"caf\u00e9.mp4"_s, u"-r"_s, u"30"_s, u"29.97"_s,
                                 u"30.0"_s, u"-c:v"_s, u"libx264"_s, u"12"_s, u"o/x.mp4"_s}));
    // A bundled copy wins over the search path.
    const QString bundled = test::install_fake_tool(u"ffmpeg"_s);
    EXPECT_EQ(ffmpeg_args().first(), bundled);
    // Each tool is looked up on its own: having a bundled ffmpeg does not change where ffprobe
    // comes from.
    EXPECT_EQ(tool_path(u"ffprobe"_s), u"ffprobe"_s);
    // A name other than ffprobe resolves to ffmpeg.
    EXPECT_EQ(tool_path(u"anything"_s), bundled);
}

TEST(MediaParsing, FailureMessageComesFromTheToolsOwnLastErrorLine)
{
    const QString banner = u"ffmpeg version 5.1 Copyright (c) 2000-2022 the FFmpeg developers\n"
                           u"  built with gcc 12\n"_s;
    // Two inputs and an output. The position of a file in these arguments decides whether a
    // complaint about it is worded as a failed read or a failed write.
    const QStringList merge{
        u"/opt/ffmpeg"_s,    u"-y"_s, u"-i"_s, u"/v/\u00c9t\u00e9 clip 3.mp4"_s, u"-i"_s, u"b.mp4"_s,
        u"/out/merged.mp4"_s};
    // For ffprobe the last argument is what gets read, whereas for ffmpeg it is what gets written,
    // so the program name has to be taken into account as well.
    const QStringList probe{u"C:/bin/ffprobe.exe"_s, u"-v"_s,  u"error"_s, u"-show_entries"_s,
                            u"format=duration"_s,    u"-of"_s, u"json"_s,  u"/v/notes.txt"_s};
    struct Case {
        const char *name;
        QStringList args;
        QString standard_error;
        QString message;
    };
    // The search prefers a line that starts with a file from the arguments, even if a generic line
    // follows it. Without one, the last line that says something is used: the status line and the
    // closing "Conversion failed!" are skipped, and the bracketed component is cut off, which
    // leaves the complaint about the width. If nothing remains, only the exit code can be told.
    const Case cases[] = {
        {"a damaged input is named by its file name", merge,
         banner + u"/v/\u00c9t\u00e9 clip 3.mp4: Invalid data found when processing input\n"_s,
         u"Could not read \u00c9t\u00e9 clip 3.mp4: Invalid data found when processing input"_s},
        {"the named input wins over a later generic line", merge,
         u"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c2a3c5c0] moov atom not found\nb.mp4: Invalid data found when "
         u"processing input\nConversion failed!\n"_s,
         u"Could not read b.mp4: Invalid data found when processing input"_s},
        {"an output that cannot be written", merge, banner + u"/out/merged.mp4: Permission denied\n"_s,
         u"Could not write merged.mp4: Permission denied"_s},
        {"ffprobe's file is its last argument", probe, u"/v/notes.txt: Invalid data found when processing input\n"_s,
         u"Could not read notes.txt: Invalid data found when processing input"_s},
        {"otherwise the last real line, without its component", merge,
         u"frame=    3 fps=0.0 q=0.0 size=       0kB\r\n[libx264 @ 0x5581] width not divisible by 2 (65x32)\n"
         u"Conversion failed!\n"_s,
         u"ffmpeg failed: width not divisible by 2 (65x32)"_s},
        {"status lines alone say nothing", merge, u"frame=   31 fps=0.0 q=28.0 size=   1kB\n\n"_s,
         u"Command failed with exit code 1."_s},
        {"nothing at all", probe, QString(), u"Command failed with exit code 1."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ffmpeg_failure_message(c.args, c.standard_error, 1), c.message);
    }
}

// ---- the runner, driven by the fake child --------------------------------------------------------

TEST(MediaRunner, WorksWithoutApplicationObject)
{
    // A precondition for the whole program: the test's main must not create an application object,
    // or this case would no longer show that the runner works without one.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    // The doubled backslashes reach the child as written escapes, and the child turns them into
    // real control characters. The CRLF comes back as one line feed, and the unfinished last line
    // stays without one.
    const ProcessResult result = run_fake(u"out:hello\\r\\nworld;err:warn\\n"_s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.args, QStringList{fake()});
    EXPECT_EQ(result.standard_output, u"hello\nworld"_s);
    EXPECT_EQ(result.standard_error, u"warn\n"_s);
}

TEST(MediaRunner, StatusLinesWithBareCrAreLinesAndMoveOnlyTheProgress)
{
    Recorder rec;
    RunOptions options = rec.options();
    options.progress_total_frames = 500;
    const ProcessResult result =
        run_fake(u"err:frame=  250 fps=1 q=2  \\rframe=  251 fps=1\\rframe=N/A fps=0.0\\rframe=\\r"
                 u"plain line\\r\\nAn ERROR occurred\\nlast frame=  600"_s,
                 options, {u"my arg"_s, u"x"_s});
    // The captured text keeps every line, status lines included. Bare CRs become line feeds, so
    // later code can split it in one way.
    EXPECT_EQ(result.standard_error, u"frame=  250 fps=1 q=2  \nframe=  251 fps=1\nframe=N/A fps=0.0\nframe=\n"
                                     u"plain line\nAn ERROR occurred\nlast frame=  600"_s);
    // The tool's own lines (status and errors alike) are for the debug log, never for a log panel.
    EXPECT_EQ(rec.log, (QStringList{u"Running: "_s + fake() + u" \"my arg\" x"_s}));
    // 250 and 251 both make 50 %: reported once. N/A reads as frame 0; beyond the total clamps to 100.
    const std::vector<std::pair<int, QString>> expected{
        {50, u"frame 250/500"_s}, {0, u"frame 0/500"_s}, {100, u"frame 600/500"_s}};
    // The status line with no number reports nothing. The last one counts although it has no line
    // end, and its text keeps 600 while the percentage is capped. Progress may also go backwards,
    // here from 50 to 0, so a receiver must not rely on it rising.
    EXPECT_EQ(rec.progress, expected);
}

TEST(MediaRunner, ProgressOnlyWithFrameTotal)
{
    Recorder rec;
    run_fake(u"frames:40"_s, rec.options());
    // Without a total there is nothing to work out a percentage from, so the callback stays silent
    // although frames arrive.
    EXPECT_TRUE(rec.progress.empty());
    EXPECT_EQ(rec.log.size(), 1); // the command; no status line

    Recorder counted;
    RunOptions options = counted.options();
    options.progress_total_frames = 1000;
    const ProcessResult result = run_fake(u"frames:1000"_s, options);
    ASSERT_EQ(counted.progress.size(), 101u); // 0 % (frames 1..9) up to 100 %, each once
    for (std::size_t i = 0; i < counted.progress.size(); ++i)
        EXPECT_EQ(counted.progress[i].first, int(i));
    EXPECT_EQ(counted.progress.back().second, u"frame 1000/1000"_s);
    // Progress was thinned to 101 calls, yet the captured text still holds one line for each of
    // the 1000 frames.
    EXPECT_EQ(result.standard_error.count(u'\n'), 1000);
    EXPECT_FALSE(result.standard_error.contains(u'\r'));
}

TEST(MediaRunner, BothPipesFloodedWithoutStalling)
{
    // 4 MiB on each pipe: far more than a pipe buffer, so an undrained stream would block the child.
    QElapsedTimer clock;
    clock.start();
    const ProcessResult result = run_fake(u"flood:4194304;err:done"_s);
    // Checks that nothing was lost as well as that nothing hung: each stream must come back in
    // full length, with the four letters of "done" added to standard error.
    EXPECT_EQ(result.standard_output.size(), 4194304);
    EXPECT_EQ(result.standard_error.size(), 4194304 + 4);
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST(MediaRunner, NonZeroExitIsToldInTheToolsOwnLastLine)
{
    Recorder rec;
    // 5000 characters of standard error in lines of 10, then exit code 3.
    QString script;
    // The number is padded to nine digits and the line feed makes ten characters, so 500 rounds
    // give the 5000. The last line is therefore 000000499, the one expected in the message.
    for (int i = 0; i < 500; ++i)
        script += u"err:%1\\n;"_s.arg(i, 9, 10, QLatin1Char('0'));
    script += u"exit:3"_s;
    // The base name is used because the program file may carry an extension such as .exe, which
    // does not belong in the message.
    EXPECT_EQ(media_error_of([&] { run_fake(script, rec.options()); }),
              QFileInfo(fake()).completeBaseName() + u" failed: 000000499"_s);
    EXPECT_EQ(rec.log, QStringList{u"Running: "_s + fake()});
    // With no standard error to quote, the message falls back to the exit code.
    EXPECT_EQ(media_error_of([] { run_fake(u"exit:1"_s); }), u"Command failed with exit code 1."_s);

#ifndef _WIN32
    // A child ended by a signal never counts as success.
    EXPECT_EQ(media_error_of([] { run_fake(u"abort"_s); }), u"Command failed with exit code -6."_s);
#endif
}

TEST(MediaRunner, ProgramThatCannotStartIsNamed)
{
    const QString missing = u"qrn-no-such-program-4711"_s;
    try {
        run_process({missing, u"-version"_s});
        // FAIL only returns from the test, so it is not caught by the handlers below.
        FAIL() << "no error";
    } catch (const MediaError &) {
        // This handler stands first on purpose: should the start error ever become a kind of
        // MediaError, it would land here and be noticed.
        FAIL() << "a start failure must not look like a failed media step";
    } catch (const ProcessStartError &e) {
        EXPECT_EQ(e.program(), missing);
        // Only the beginning is compared, because the reason after the colon comes from the system
        // and varies between platforms.
        EXPECT_TRUE(e.message().startsWith(u"Could not start qrn-no-such-program-4711: "_s)) << e.what();
    }
}

TEST(MediaRunner, CancelledBeforeStartRunsNothing)
{
    QTemporaryDir dir;
    CancelFlag cancel;
    cancel.set();
    RunOptions options;
    options.cancel = &cancel;
    // The child would create this file as soon as it ran, so its absence shows that no process was
    // started, which the error message alone could not prove.
    const QString marker = dir.filePath(u"started"_s);
    EXPECT_EQ(media_error_of([&] { run_fake(u"args:"_s + marker, options); }), u"Process cancelled."_s);
    EXPECT_FALSE(QFile::exists(marker));
}

// Cancellation and the time limit must reach a child that writes nothing at all.
TEST(MediaRunner, CancelStopsSilentChildPromptly)
{
    QTemporaryDir dir;
    const QString pid_file = dir.filePath(u"pid"_s);
    // One child is silent and the other keeps writing status lines, so the flag must be noticed
    // both while waiting for output and while busy reading it.
    for (const QString &tail : {u"hang"_s, u"frames:1000000:5"_s}) {
        CancelFlag cancel;
        RunOptions options;
        options.cancel = &cancel;
        QElapsedTimer since_cancel;
        // The run blocks the calling thread, so the flag has to be set from another one.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The clock starts before the flag is set. In the other order, the run could end and
            // read a clock that had not been started.
            since_cancel.start();
            cancel.set();
        });
        const QString message = media_error_of([&] { run_fake(u"pid:"_s + pid_file + u';' + tail, options); });
        // Read before the join, so the time needed to end the helper thread is not counted.
        const qint64 latency = since_cancel.elapsed();
        // Must come before the thread object leaves scope, since destroying a thread that can
        // still be joined ends the whole program.
        stopper.join();
        EXPECT_EQ(message, u"Process cancelled."_s) << tail.toStdString();
        EXPECT_LT(latency, 400) << tail.toStdString();
#ifndef _WIN32
        // By the time the runner returns, the child must have ended and been waited for, because a
        // child left unreaped would still be found here.
        EXPECT_FALSE(process_exists(pid_file));
#endif
    }
}

TEST(MediaRunner, CancelKillsChildIgnoringTerminateAfterGrace)
{
    CancelFlag cancel;
    RunOptions options;
    options.cancel = &cancel;
    QElapsedTimer since_cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        since_cancel.start();
        cancel.set();
    });
    // The child ignores the polite request to stop, so only the forced kill after the grace period
    // can end it.
    const QString message = media_error_of([&] { run_fake(u"ignore-term;hang"_s, options); });
    const qint64 took = since_cancel.elapsed();
    stopper.join();
    EXPECT_EQ(message, u"Process cancelled."_s);
#ifndef _WIN32
    // The lower bound proves that the child was given its grace period before the kill, with 50 ms
    // of slack for timing. Both bounds compare count() with milliseconds, so TERMINATE_GRACE has
    // to be held in that unit.
    EXPECT_GE(took, TERMINATE_GRACE.count() - 50);
#endif
    EXPECT_LT(took, TERMINATE_GRACE.count() + 600);
}

TEST(MediaRunner, TimeLimitKillsSilentAndChattyChildren)
{
    // The limit covers the whole run, not the time since the last output; otherwise the child that
    // keeps writing would never reach it.
    for (const QString &script : {u"hang"_s, u"frames:1000000:5"_s}) {
        RunOptions options;
        options.timeout_seconds = 1;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(media_error_of([&] { run_fake(script, options); }), u"Process timed out after 1 seconds."_s);
        // Both sides matter: the child gets its full second, and stopping it may take at most 400
        // ms more.
        EXPECT_GE(clock.elapsed(), 1000);
        EXPECT_LT(clock.elapsed(), 1400) << script.toStdString();
    }
}

TEST(MediaRunner, RunsOnThreadWithoutEventLoop)
{
    // Job threads may be plain threads without a Qt event dispatcher.
    ProcessResult result;
    // The result is written by the worker and read only after the join, so it needs no lock. An
    // exception that escaped from this lambda would end the program instead of failing the test.
    std::thread worker([&] { result = run_fake(u"frames:3;out:x"_s); });
    worker.join();
    EXPECT_EQ(result.standard_output, u"x"_s);
    EXPECT_EQ(result.standard_error.count(u"frame="_s), 3);
}

// ---- probing with a stand-in ffprobe ------------------------------------------------------------

TEST(MediaProbe, CommandLines)
{
    test::TempInstall install;
    test::install_fake_tool(u"ffprobe"_s);
    const QString args_file = install.path(u"args.txt"_s);
    test::EnvOverride env("QRN_FAKE_PROCESS", u"args:"_s + args_file + u";out:{\"streams\": []}"_s);

    get_video_info(u"/videos/my clip.mp4"_s);
    // The path with a blank stays on one line, so it was passed as a single argument and not split
    // on the way.
    EXPECT_EQ(test::read_file(args_file),
              "-v\nerror\n-show_entries\nstream=width,height,r_frame_rate,codec_type:format=duration\n-of\njson\n"
              "/videos/my clip.mp4\n");

    EXPECT_EQ(ffprobe_json(u"a.mp4"_s, u"format=duration"_s, u"v:0"_s), ordered_json::parse(R"({"streams": []})"));
    // The file holds only the second call, as each run overwrites it. The stream selector adds its
    // option pair before the entries, while the first call, which had none, left the pair out.
    EXPECT_EQ(test::read_file(args_file),
              "-v\nerror\n-select_streams\nv:0\n-show_entries\nformat=duration\n-of\njson\na.mp4\n");
}

TEST(MediaProbe, VideoInfoFromProbeOutput)
{
    test::TempInstall install;
    test::install_fake_tool(u"ffprobe"_s);
    struct Case {
        const char *name;
        const char *json;
        VideoInfo expected;
    };
    const QString p = u"clip.mp4"_s;
    // The expected values are path, duration, rate, width, height, frame count and whether there
    // is sound. The first video stream wins, even behind an audio stream. The count is duration
    // times rate, rounded half to even: 5.005 * 30000 / 1001 = 150, 2.02 * 25 = 50.5 gives 50, 2.5
    // gives 2 and 3.5 gives 4. It never drops below 1, so 0.01 * 24 = 0.24 still counts as one
    // frame. Numbers may arrive as JSON numbers or as text.
    const std::vector<Case> cases = {
        {"video and audio",
         R"({"streams": [{"codec_type": "audio", "r_frame_rate": "0/0"},
                         {"codec_type": "video", "width": 640, "height": 360, "r_frame_rate": "30000/1001"},
                         {"codec_type": "video", "width": 1, "height": 1, "r_frame_rate": "1/1"}],
             "format": {"duration": "5.005000"}})",
         {p, 5.005, 30000.0 / 1001.0, 640, 360, 150, true}},
        {"zero rate",
         R"({"streams": [{"codec_type": "video", "width": 64, "height": 64, "r_frame_rate": "0/0"}],
                          "format": {"duration": "2.02"}})",
         {p, 2.02, 25.0, 64, 64, 50, false}},
        {"half to even down",
         R"({"streams": [{"codec_type": "video", "r_frame_rate": "1"}], "format": {"duration": "2.5"}})",
         {p, 2.5, 1.0, 0, 0, 2, false}},
        {"half to even up",
         R"({"streams": [{"codec_type": "video", "r_frame_rate": "1/1"}], "format": {"duration": 3.5}})",
         {p, 3.5, 1.0, 0, 0, 4, false}},
        {"tiny clip",
         R"({"streams": [{"codec_type": "video", "r_frame_rate": "24/1"}], "format": {"duration": "0.01"}})",
         {p, 0.01, 24.0, 0, 0, 1, false}},
        {"audio only",
         R"({"streams": [{"codec_type": "audio"}], "format": {"duration": "1.0"}})",
         {p, 1.0, 25.0, 0, 0, 25, true}},
        {"no format",
         R"({"streams": [{"codec_type": "video", "width": "64", "height": 48.0}]})",
         {p, 0.0, 25.0, 64, 48, 1, false}},
        {"empty fields",
         R"({"streams": [{"codec_type": "video", "width": null}], "format": {"duration": ""}})",
         {p, 0.0, 25.0, 0, 0, 1, false}},
        {"no output", "", {p, 0.0, 25.0, 0, 0, 1, false}},
    };
    for (const Case &c : cases) {
        test::EnvOverride env("QRN_FAKE_PROCESS", u"out:"_s + QString::fromUtf8(c.json));
        EXPECT_EQ(get_video_info(p), c.expected) << c.name;
    }

    // Absent, null or empty fields fall back to defaults above, but a value that is present and
    // makes no sense is an error. That covers text, arrays, negative numbers, nan and a width of
    // 2^64 - 1, which no int can hold. The message shows the value as JSON, so text keeps its
    // quotes and an array does not gain any.
    const std::vector<std::pair<const char *, QString>> failures = {
        {"not json", u"ffprobe returned invalid JSON for clip.mp4"_s},
        {"[1, 2]", u"ffprobe returned invalid JSON for clip.mp4"_s},
        {R"({"format": {"duration": "soon"}})", u"ffprobe reported an invalid duration for clip.mp4: \"soon\""_s},
        {R"({"format": {"duration": "nan"}})", u"ffprobe reported an invalid duration for clip.mp4: \"nan\""_s},
        {R"({"format": {"duration": "-.5"}})", u"ffprobe reported an invalid duration for clip.mp4: \"-.5\""_s},
        {R"({"streams": [{"codec_type": "video", "width": "wide"}]})",
         u"ffprobe reported an invalid width for clip.mp4: \"wide\""_s},
        {R"({"streams": [{"codec_type": "video", "height": [1]}]})",
         u"ffprobe reported an invalid height for clip.mp4: [1]"_s},
        {R"({"streams": [{"codec_type": "video", "width": 18446744073709551615}]})",
         u"ffprobe reported an invalid width for clip.mp4: 18446744073709551615"_s},
        {R"({"streams": [{"codec_type": "video", "height": -720}]})",
         u"ffprobe reported an invalid height for clip.mp4: -720"_s},
        {R"({"streams": [{"codec_type": "video", "r_frame_rate": "-25/1"}]})",
         u"ffprobe reported an invalid r_frame_rate for clip.mp4: \"-25/1\""_s},
    };
    for (const auto &[json, message] : failures) {
        test::EnvOverride env("QRN_FAKE_PROCESS", u"out:"_s + QString::fromUtf8(json));
        EXPECT_EQ(media_error_of([&] { get_video_info(p); }), message) << json;
    }
}

// ---- real ffmpeg and ffprobe --------------------------------------------------------------------

class RealMedia : public ::testing::Test {
protected:
    // Runs once for the whole suite, because encoding real clips is slow. The tests share the
    // clips and must only read them; damaged variants are written to files of their own.
    static void SetUpTestSuite()
    {
        // Held by pointer so that the folder can be removed when the suite ends, not when the
        // program does.
        s_dir = new QTemporaryDir;
        s_video = test::make_clip(s_dir->filePath(u"video only.mp4"_s), {.seconds = 0.5});
        s_audio = test::make_clip(s_dir->filePath(u"audio.m4a"_s), {.seconds = 0.5, .video = false, .audio = true});
        s_both =
            test::make_clip(s_dir->filePath(u"both.mp4"_s), {.seconds = 0.5, .width = 48, .height = 32, .audio = true});
        s_tiny = test::make_clip(s_dir->filePath(u"tiny.mp4"_s), {.seconds = 0.01});
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the clips inside it.
        delete s_dir;
        s_dir = nullptr;
    }
    static inline QTemporaryDir *s_dir = nullptr;
    static inline QString s_video, s_audio, s_both, s_tiny;
};

TEST_F(RealMedia, ProbesGeneratedClips)
{
    const VideoInfo video = get_video_info(s_video);
    EXPECT_EQ(video.path, s_video);
    EXPECT_EQ(std::tuple(video.width, video.height, video.fps, video.has_audio), std::tuple(64, 64, 24.0, false));
    EXPECT_NEAR(video.duration, 0.5, 0.05);
    // Half a second at 24 frames per second is 12 frames, a number the encoding test uses as its
    // total.
    EXPECT_EQ(video.total_frames, 12);

    const VideoInfo audio = get_video_info(s_audio);
    // Without a video stream the size is 0 x 0 and the rate is the fallback of 25, not an error.
    // Callers that need a picture have to check for it themselves.
    EXPECT_EQ(std::tuple(audio.width, audio.height, audio.fps, audio.has_audio), std::tuple(0, 0, 25.0, true));
    // The encoded sound need not last exactly half a second, so the count is worked out from the
    // reported duration.
    EXPECT_EQ(audio.total_frames, int(round_half_even(audio.duration * 25.0)));

    const VideoInfo both = get_video_info(s_both);
    EXPECT_EQ(std::tuple(both.width, both.height, both.fps, both.has_audio), std::tuple(48, 32, 24.0, true));

    const VideoInfo tiny = get_video_info(s_tiny);
    EXPECT_LT(tiny.duration, 0.05);
    // Less than 0.05 s at 24 frames per second is under 1.2 frames, which rounds to 1 or is raised
    // to it.
    EXPECT_EQ(tiny.total_frames, 1);

    // A missing file is a failed probe, told in ffprobe's words.
    EXPECT_EQ(media_error_of([&] { get_video_info(s_dir->filePath(u"missing.mp4"_s)); }),
              u"Could not read missing.mp4: No such file or directory"_s);
}

TEST_F(RealMedia, EncodeReportsFrameProgressFromStatusLines)
{
    Recorder rec;
    RunOptions options = rec.options();
    // Must equal the number of frames in the clip, or the last report would not be 100 %.
    options.progress_total_frames = 12;
    // The null output makes ffmpeg do the full encoding, and so write its status lines, without
    // leaving a file behind.
    const ProcessResult result = run_process(
        ffmpeg_args("-y", "-i", s_video, "-c:v", "libx264", "-preset", "ultrafast", "-f", "null", "-"), options);
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back(), std::make_pair(100, u"frame 12/12"_s));
    EXPECT_FALSE(result.standard_error.contains(u'\r'));
    EXPECT_EQ(rec.log.size(), 1); // "Running: ...": the status lines only moved the progress
    for (const QString &line : result.standard_error.split(u'\n').filter(u"frame="_s))
        EXPECT_TRUE(line.startsWith(u"frame="_s)) << line.toStdString(); // one status update per line
}

TEST_F(RealMedia, DamagedInputsAreNamedWithFfmpegsReason)
{
    // What a user has: a clip cut short by a failed copy, and a text file under a video's name.
    const QString damaged = s_dir->filePath(u"\u00c9t\u00e9 clip 3.mp4"_s);
    {
        // The inner block closes both files, which writes out buffered data before ffmpeg opens
        // the copy.
        QFile in(s_both);
        QFile out(damaged);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        // Only the first 600 bytes are copied, so the clip begins like a real one but breaks off
        // early.
        out.write(in.read(600));
    }
    const QString notes = s_dir->filePath(u"notes.mp4"_s);
    {
        QFile out(notes);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("not a video\n");
    }
    const QString invalid = u"Invalid data found when processing input"_s;
    Recorder rec;
    EXPECT_EQ(media_error_of([&] {
                  // The first input is intact and the second is damaged, so the message has to
                  // pick the right one by name and not simply the first.
                  run_process(ffmpeg_args("-y", "-i", s_video, "-i", damaged, "-filter_complex",
                                          "[0:v][1:v]concat=n=2:v=1:a=0", "-f", "null", "-"),
                              rec.options());
              }),
              u"Could not read \u00c9t\u00e9 clip 3.mp4: "_s + invalid);
    EXPECT_EQ(rec.log.size(), 1); // only "Running: ..."; ffmpeg's own lines went to the debug log
    EXPECT_EQ(media_error_of([&] { get_video_info(notes); }), u"Could not read notes.mp4: "_s + invalid);

    // The check before work names the first unusable clip of a list, and wants a picture.
    EXPECT_EQ(check_video_inputs({s_video, s_both}).size(), 2u);
    // Two of the three clips are unusable. Only the first of them is named, so the order of the
    // list decides what the user is told.
    EXPECT_EQ(media_error_of([&] {
                  check_video_inputs({s_video, damaged, notes});
              }),
              u"Could not read \u00c9t\u00e9 clip 3.mp4: "_s + invalid);
    // This clip probes without an error, so the refusal comes from the check for a picture and not
    // from ffprobe.
    EXPECT_EQ(media_error_of([&] { check_video_inputs({s_audio}); }),
              u"Could not read audio.m4a: it holds no video stream"_s);
    CancelFlag cancel;
    cancel.set();
    // The clip itself is good, so the error can only come from the flag that was already set.
    EXPECT_EQ(media_error_of([&] { check_video_inputs({s_video}, &cancel); }), u"Process cancelled."_s);

    // An output ffmpeg cannot write is named as such.
    EXPECT_EQ(media_error_of([&] {
                  // The reason is the same text a missing input gives. Only the position as last
                  // argument turns it into a failed write.
                  run_process(ffmpeg_args("-v", "error", "-y", "-i", s_video, s_dir->filePath(u"no/such/out.mp4"_s)));
              }),
              u"Could not write out.mp4: No such file or directory"_s);
}
