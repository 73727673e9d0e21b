// ctest-labels: comfyui ffmpeg
#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/text.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Virtual time: every sleep advances the clock at once and is remembered.
class FakeClock : public PollClock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    // The flag is left unnamed because this sleep returns at once and has nothing to interrupt. A
    // test that cancels under this clock therefore relies on the client looking at the flag
    // itself.
    void sleep_for(std::chrono::milliseconds duration, const CancelFlag *) override
    {
        sleeps.push_back(duration);
        m_now += duration;
    }
    // One entry per wait, in order and never cleared. Check its size before the same clock is used
    // for a further wait.
    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::chrono::steady_clock::time_point m_now{};
};

// Collects log lines.
struct LogLines {
    QStringList lines;
    // The returned function holds a pointer to this object, so the LogLines must stay where it is
    // and outlive every call that may log.
    LogFn fn()
    {
        return [this](const QString &line) { lines << line; };
    }
};

// Stores only the address of clock, so the clock has to outlive each client built from these
// options. The poll interval keeps its default, which is why the recorded sleeps are 3000 ms long.
ComfyUIClientOptions with_clock(FakeClock &clock)
{
    ComfyUIClientOptions o;
    o.clock = &clock;
    return o;
}

// Real time with a short poll, for waits that depend on the server's own progress.
ComfyUIClientOptions fast_polls()
{
    ComfyUIClientOptions o;
    o.poll_interval = 20ms;
    return o;
}

// Runs call and returns the message of the E it throws. E must be named by the caller, while F is
// deduced. An exception of another type passes through and fails the test, so the helper checks
// the type as well as the text.
template <typename E, typename F> QString failure_text_of(F &&call)
{
    try {
        call();
    } catch (const E &e) {
        return e.message();
    }
    // Reached when call ends normally. None of the expected texts reads like this, so the
    // comparison fails and its output says why.
    return u"(no error of the kind)"_s;
}

// The same for ComfyUIError and the classes derived from it, which share one handler here because
// the tests compare the message and not the exact class.
template <typename F> QString failure_text(F &&call)
{
    try {
        call();
    } catch (const ComfyUIError &e) {
        return e.message();
    }
    return u"(no ComfyUIError)"_s;
}

// The folder must exist already, since QImage::save creates none; tests that use a sub-folder call
// mkpath first. Two pictures of different colours differ in their bytes, which the upload tests
// need to tell files apart.
QString png_file(const QString &folder, const QString &name, QColor colour, int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = folder + u'/' + name;
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a function
    // returning QString cannot do. The path is returned even when saving failed.
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// A URL on which nothing accepts connections: the stand-in binds the port but never listens.
struct RefusingServer {
    // A default member initialiser has to be one expression, so the options are filled in by a
    // lambda that is called on the spot. The awaited file never appears, and the port stays taken
    // as long as this struct lives.
    FakeComfyUI server{[] {
        FakeComfyUIOptions o;
        o.refuse_until = u"/nonexistent/never"_s;
        return o;
    }()};
    QString url() const { return server.url(); }
};

} // namespace

// ---- Pure pieces

TEST(ComfyUIClient, BaseUrlAndClientId)
{
    const std::pair<QString, QString> urls[] = {
        {u"http://127.0.0.1:8188"_s, u"http://127.0.0.1:8188"_s},
        {u"http://127.0.0.1:8188/"_s, u"http://127.0.0.1:8188"_s},
        {u"http://127.0.0.1:8188///"_s, u"http://127.0.0.1:8188"_s},
        {u" http://host:1/api// "_s, u"http://host:1/api"_s},
    };
    for (const auto &[given, expected] : urls)
        EXPECT_EQ(ComfyUIClient(given).base_url(), expected);
    EXPECT_EQ(ComfyUIClient().base_url(), u"http://127.0.0.1:8188"_s);

    // Two clients made one after the other in the same process, the closest case in which their
    // ids still have to differ.
    const ComfyUIClient a, b;
    // Three parts joined by underscores: the word client, at least 16 digits, and a lower-case
    // hexadecimal number.
    const QRegularExpression shape(u"^client_\\d{16,}_[0-9a-f]+$"_s);
    EXPECT_TRUE(shape.match(a.client_id()).hasMatch()) << a.client_id().toStdString();
    EXPECT_NE(a.client_id(), b.client_id());
    // section counts from 0, so for "client_1234567890123456_1a2b" section 2 is "1a2b". As this
    // part is equal for both clients, the difference required above has to come from the digits in
    // the middle.
    EXPECT_EQ(a.client_id().section(u'_', 2), b.client_id().section(u'_', 2)); // same process, same number
}

TEST(ComfyUIClient, StatusRecordJson)
{
    // ready is not set on purpose: the expected text below has it as false, so the test also
    // covers the field's default.
    ComfyUIStatus st;
    st.reachable = true;
    st.busy = true;
    st.message = u"ComfyUI busy"_s;
    st.queue_remaining = 2;
    // Comparing the dumped text and not the parsed values fixes the order of the keys too. dump()
    // without an argument writes no white space.
    EXPECT_EQ(st.to_json().dump(),
              R"({"reachable":true,"ready":false,"busy":true,"message":"ComfyUI busy","queue_remaining":2})");
}

TEST(ComfyUIClient, MultipartBodyByteForByte)
{
    // The length 7 is given because the content ends in a zero byte, at which a plain C string
    // would stop: 89, P, N, G, CR, LF and 00. The upload must carry such bytes unchanged.
    const QByteArray body =
        multipart_upload_body("----QuorrinB", u"input"_s, false, u"f\u00fcr.png"_s, QByteArray("\x89PNG\r\n\x00", 7));
    // Each delimiter line is two dashes plus the boundary, so "----QuorrinB" appears with six
    // dashes, and the last one has two more at its end. The umlaut in the file name is expected as
    // its two UTF-8 bytes, C3 BC.
    const QByteArray expected =
        QByteArray("------QuorrinB\r\n"
                   "Content-Disposition: form-data; name=\"type\"\r\n"
                   "\r\n"
                   "input\r\n"
                   "------QuorrinB\r\n"
                   "Content-Disposition: form-data; name=\"overwrite\"\r\n"
                   "\r\n"
                   "false\r\n"
                   "------QuorrinB\r\n"
                   "Content-Disposition: form-data; name=\"image\"; filename=\"f\xc3\xbcr.png\"\r\n"
                   "Content-Type: application/octet-stream\r\n"
                   "\r\n") +
        QByteArray("\x89PNG\r\n\x00", 7) + QByteArray("\r\n------QuorrinB--\r\n");
    EXPECT_EQ(body, expected);
    // The overwrite flag travels as the word true or false, in a part of its own. Empty file
    // content is accepted here.
    EXPECT_TRUE(multipart_upload_body("b", u"input"_s, true, u"x"_s, {}).contains("\r\n\r\ntrue\r\n"));
    // A quote or line break in a name cannot end the header.
    EXPECT_TRUE(multipart_upload_body("b", u"input"_s, true, u"a\"b\r\nc.png"_s, {})
                    .contains("filename=\"a%22b%0D%0Ac.png\"\r\n"));
}

TEST(ComfyUIClient, HistoryErrorTest)
{
    // Two things count as an error, both without regard to case: "error" or "failed" inside a
    // status_str that is a string, and "execution_error" anywhere inside a messages array, even
    // nested in a note. Documents of an unexpected shape, such as a status that is no object or a
    // top-level array, give false and do not throw.
    const std::pair<const char *, bool> cases[] = {
        {R"({"status": {"status_str": "success", "messages": [["execution_start", {}]]}})", false},
        {R"({"status": {"status_str": "Error"}})", true},
        {R"({"status": {"status_str": "prompt failed"}})", true},
        {R"({"status": {"status_str": "success", "messages": [["execution_start", {}], ["EXECUTION_ERROR", {}]]}})",
         true},
        {R"({"status": {"messages": [["x", {"note": "execution_error inside"}]]}})", true},
        {R"({"status": {"status_str": 5, "messages": "execution_error"}})", false}, // messages must be an array
        {R"({"status": "error"})", false},
        {R"({"outputs": {}})", false},
        {R"(["status", "error"])", false},
    };
    for (const auto &[doc, error] : cases) {
        // Names the document in the output of a failed row, since all rows share the one check
        // below.
        SCOPED_TRACE(doc);
        EXPECT_EQ(history_has_error(ordered_json::parse(doc)), error);
    }
}

TEST(ComfyUIClient, OutputFilesInAnswerOrder)
{
    // The node keys are deliberately not in numeric order: 9, 3, 4, 5. The result has to follow
    // the answer, which works only because ordered_json keeps keys as they came. The values also
    // mix in what has to be skipped: a node that is no object, a null list, a junk entry, and a
    // missing or empty filename.
    const ordered_json entry = ordered_json::parse(R"({"outputs": {
      "9": {"images": [{"filename": "still.png", "subfolder": "", "type": "output"}],
            "videos": [{"filename": "a.mp4", "subfolder": "video"}, {"subfolder": "x"}, {"filename": ""}],
            "gifs": [{"filename": "b.mp4", "subfolder": "WAN\\2025-08-18", "type": "temp"}]},
      "3": "not an object",
      "4": {"gifs": null, "images": [{"filename": "c.png"}, "junk", {"filename": "d.png", "subfolder": "s/t"}]},
      "5": {"images": [{"filename": "../../etc/passwd", "subfolder": ""},
                       {"filename": "e.png", "subfolder": "/abs"},
                       {"filename": "f.png", "subfolder": "in/../ok"}]}
    }})");
    const QStringList files = output_files_from_history(entry, u"/comfy/output/"_s);
    // The backslash is turned into a slash only where it is the native separator. On Windows the
    // expected folder is "WAN/2025-08-18"; elsewhere the backslash is an ordinary character and
    // stays in the name.
    const QString wan = QDir::fromNativeSeparators(u"WAN\\2025-08-18"_s);
    // Node 9 gives its videos, then its gifs, then its images, although images come first in the
    // answer. "../../etc/passwd" would lead out of the output folder and is left out. The
    // subfolder "/abs" is taken relative to the output folder, and "in/../ok" is reduced to "ok".
    // The slash at the end of the given folder is not doubled.
    EXPECT_EQ(files, (QStringList{u"/comfy/output/video/a.mp4"_s, u"/comfy/output/"_s + wan + u"/b.mp4"_s,
                                  u"/comfy/output/still.png"_s, u"/comfy/output/c.png"_s, u"/comfy/output/s/t/d.png"_s,
                                  u"/comfy/output/abs/e.png"_s, u"/comfy/output/ok/f.png"_s}));

    // Outputs that are an array, or an entry that is no object at all, mean no files; neither is
    // an error.
    EXPECT_TRUE(output_files_from_history(ordered_json::parse(R"({"outputs": []})"), u"/o"_s).isEmpty());
    EXPECT_TRUE(output_files_from_history(ordered_json::parse(R"([1])"), u"/o"_s).isEmpty());
}

TEST(ComfyUIClient, StarterLaunchPlans)
{
    // One starter path and the launch expected for it. native is the command line as Windows
    // receives it, while arguments is the same call as a list; where the program is run directly
    // both are empty.
    struct Case {
        TargetOs os;
        QString path;
        QString program;
        QString native;
        QStringList arguments;
        QString working_dir;
    };
    // The file's last suffix decides, in any case: ".BAT" and ".Cmd" go through cmd.exe, ".PS1"
    // through powershell.exe, ".SH" through /bin/sh. "run.bat.txt" ends in none of these and is
    // launched itself. With /s, cmd.exe removes the outer pair of quotes, so the inner pair still
    // holds "C:\ComfyUI portable\run_nvidia_gpu.BAT" together. The root folders "D:\" and "/" keep
    // their separator as working folder.
    const Case cases[] = {
        {TargetOs::Windows,
         u"C:/ComfyUI portable/run_nvidia_gpu.BAT"_s,
         u"cmd.exe"_s,
         u"/d /s /c \"\"C:\\ComfyUI portable\\run_nvidia_gpu.BAT\"\""_s,
         {u"/d"_s, u"/s"_s, u"/c"_s, u"C:\\ComfyUI portable\\run_nvidia_gpu.BAT"_s},
         u"C:\\ComfyUI portable"_s},
        {TargetOs::Windows,
         u"D:\\start.Cmd"_s,
         u"cmd.exe"_s,
         u"/d /s /c \"\"D:\\start.Cmd\"\""_s,
         {u"/d"_s, u"/s"_s, u"/c"_s, u"D:\\start.Cmd"_s},
         u"D:\\"_s},
        {TargetOs::Windows,
         u"D:\\tools\\Start.PS1"_s,
         u"powershell.exe"_s,
         u"-NoProfile -ExecutionPolicy Bypass -File \"D:\\tools\\Start.PS1\""_s,
         {u"-NoProfile"_s, u"-ExecutionPolicy"_s, u"Bypass"_s, u"-File"_s, u"D:\\tools\\Start.PS1"_s},
         u"D:\\tools"_s},
        {TargetOs::Windows, u"D:\\tools\\ComfyUI.exe"_s, u"D:\\tools\\ComfyUI.exe"_s, {}, {}, u"D:\\tools"_s},
        {TargetOs::Windows, u"D:\\tools\\run.bat.txt"_s, u"D:\\tools\\run.bat.txt"_s, {}, {}, u"D:\\tools"_s},
        {TargetOs::Posix, u"/opt/comfy/start.SH"_s, u"/bin/sh"_s, {}, {u"/opt/comfy/start.SH"_s}, u"/opt/comfy"_s},
        {TargetOs::Posix, u"/opt/comfy/comfyui"_s, u"/opt/comfy/comfyui"_s, {}, {}, u"/opt/comfy"_s},
        {TargetOs::Posix, u"/start.sh"_s, u"/bin/sh"_s, {}, {u"/start.sh"_s}, u"/"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The target system is an argument and not taken from the build, so the Windows and the
        // POSIX rows are both checked on any platform.
        const platform::DetachedLaunch launch = starter_launch(c.path, c.os);
        EXPECT_EQ(launch.program, c.program);
        EXPECT_EQ(launch.native_arguments, c.native);
        EXPECT_EQ(launch.arguments, c.arguments);
        EXPECT_EQ(launch.working_dir, c.working_dir);
        EXPECT_TRUE(launch.new_console);
    }
}

// ---- Status and readiness

TEST(ComfyUIClient, StatusNeverFails)
{
    // A server that cannot be reached gives a filled-in status and no exception, so callers can
    // show the message as it is.
    RefusingServer refusing;
    const ComfyUIStatus down = ComfyUIClient(refusing.url()).status();
    EXPECT_FALSE(down.reachable);
    EXPECT_FALSE(down.ready);
    EXPECT_FALSE(down.busy);
    EXPECT_EQ(down.queue_remaining, 0);
    EXPECT_TRUE(down.message.startsWith(u"ComfyUI not reachable: "_s)) << down.message.toStdString();
    // Longer than the bare prefix, which means that some cause follows it. The cause itself is not
    // compared here, as its wording comes from the layers below.
    EXPECT_GT(down.message.size(), QString(u"ComfyUI not reachable: "_s).size());

    FakeComfyUI server;
    // Trailing slashes never double the separator before the path.
    const ComfyUIStatus up = ComfyUIClient(server.url() + u"//"_s).status();
    EXPECT_TRUE(up.reachable);
    EXPECT_TRUE(up.ready);
    EXPECT_EQ(up.message, u"ComfyUI ready"_s);
    // The whole status comes from a single request. The list comparison would also show a second
    // request or a doubled slash in the path.
    EXPECT_EQ(server.requests(), QStringList{u"GET /queue"_s});

    // Answers that are no queue report the server unreachable at once; a lost answer is asked again.
    for (const char *mode : {"500", "nonjson", "redirect"}) {
        SCOPED_TRACE(mode);
        // A count of 1 spoils one request only. Since the status is unreachable all the same,
        // these three answers were not asked for a second time.
        server.configure({{"faults", {{"queue", {{"mode", mode}, {"count", 1}}}}}});
        const ComfyUIStatus st = ComfyUIClient(server.url()).status();
        EXPECT_FALSE(st.reachable);
        EXPECT_TRUE(st.message.startsWith(u"ComfyUI not reachable: "_s));
        EXPECT_TRUE(ComfyUIClient(server.url()).status().ready); // the fault is used up
    }
    // One attempt may take 200 ms, and repeated attempts end after about 500 ms. That leaves room
    // for a second try after one lost answer but keeps the cases with a permanent fault short.
    ComfyUIClientOptions quick;
    quick.status_timeout = 200ms;
    quick.probe_retry_limit = 500ms;
    for (const char *mode : {"drop", "reset", "slow"}) {
        SCOPED_TRACE(mode);
        server.configure({{"faults", {{"queue", {{"mode", mode}, {"count", 1}, {"delay", 3}}}}}});
        // The fault hits the first attempt only, so a ready status shows that the same call asked
        // again.
        EXPECT_TRUE(ComfyUIClient(server.url(), quick).status().ready);
        // A count of -1 keeps the fault in force for every attempt, until the null at the end of
        // the loop body removes it.
        server.configure({{"faults", {{"queue", {{"mode", mode}, {"count", -1}, {"delay", 3}}}}}});
        const auto start = std::chrono::steady_clock::now();
        const ComfyUIStatus st = ComfyUIClient(server.url(), quick).status();
        // A server that never answers is reported once the probe's patience is used up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(st.reachable);
        EXPECT_TRUE(st.message.startsWith(u"ComfyUI not reachable: "_s)) << st.message.toStdString();
        // Converted to std::string because == on two C strings would compare their addresses and
        // not their text.
        if (std::string(mode) == "slow") {
            EXPECT_TRUE(st.message.contains(u"timed out"_s, Qt::CaseInsensitive)) << st.message.toStdString();
        }
        server.configure({{"faults", {{"queue", nullptr}}}});
    }
    server.configure({{"faults", {{"queue", {{"mode", "500"}, {"count", 1}}}}}});
    EXPECT_EQ(ComfyUIClient(server.url()).status().message,
              u"ComfyUI not reachable: HTTP Error 500: Internal Server Error"_s);
    // A redirect is not the queue, however empty (and so "idle") its body looks.
    server.configure({{"faults", {{"queue", {{"mode", "redirect"}, {"count", 1}}}}}});
    EXPECT_EQ(ComfyUIClient(server.url()).status().message, u"ComfyUI not reachable: HTTP Error 302: Found"_s);
}

TEST(ComfyUIClient, WaitUntilReadyThroughABusyQueue)
{
    FakeComfyUIOptions options;
    // The first two answers report a busy queue and the third an empty one. In virtual time the
    // client asks at 0 s, 3 s and 6 s, hence the two sleeps and three requests expected below.
    options.busy_polls = 2;
    FakeComfyUI server(options);
    FakeClock clock;
    LogLines log;
    const ComfyUIStatus st = ComfyUIClient(server.url(), with_clock(clock)).wait_until_ready(180, nullptr, log.fn());
    EXPECT_TRUE(st.ready);
    EXPECT_EQ(log.lines, (QStringList{u"ComfyUI busy"_s, u"ComfyUI ready"_s}));        // repeated messages logged once
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{3000ms, 3000ms})); // the default interval
    EXPECT_EQ(server.requests().size(), 3);
}

TEST(ComfyUIClient, WaitUntilReadyTimeOutsAndCancellation)
{
    FakeComfyUIOptions options;
    // These are real seconds, far more than the test takes, so the queue stays busy throughout and
    // each wait below can end only by its limit or by a stop request.
    options.busy_seconds = 300;
    FakeComfyUI server(options);

    {
        FakeClock clock;
        const ComfyUIClient client(server.url(), with_clock(clock));
        EXPECT_EQ(failure_text([&] { client.wait_until_ready(0); }),
                  u"ComfyUI did not become ready within 0 seconds."_s);
        EXPECT_TRUE(server.requests().isEmpty()); // a time-out of 0 asks nothing
        // With a limit of 9 s the client asks at 0, 3 and 6 s; the third sleep brings the clock to
        // 9 s and ends the wait. That makes three sleeps. They have to be counted before the next
        // wait, which adds its own to the same list.
        EXPECT_EQ(failure_text([&] { client.wait_until_ready(9); }),
                  u"ComfyUI did not become ready within 9 seconds."_s);
        EXPECT_EQ(clock.sleeps.size(), 3u);
        // The limit is a floating-point number, and the message writes it in its short form: 7.5
        // stays 7.5, while 9 above appears without decimals.
        EXPECT_EQ(failure_text([&] { client.wait_until_ready(7.5); }),
                  u"ComfyUI did not become ready within 7.5 seconds."_s);
    }
    {
        FakeClock clock;
        CancelFlag cancel;
        // Sets the flag from inside the client's first log call, so the request to stop arrives at
        // a fixed point of the loop and needs no second thread.
        LogFn cancel_after_first = [&](const QString &) { cancel.set(); };
        EXPECT_EQ(failure_text([&] {
                      ComfyUIClient(server.url(), with_clock(clock)).wait_until_ready(180, &cancel, cancel_after_first);
                  }),
                  u"ComfyUI wait cancelled."_s);
    }
    {
        // The real sleeper notices a stop request without waiting out the three-second interval.
        CancelFlag cancel;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            cancel.set();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_text([&] { ComfyUIClient(server.url()).wait_until_ready(180, &cancel); }),
                  u"ComfyUI wait cancelled."_s);
        // Has to come before the end of the block: destroying a thread that was not joined ends
        // the program, and the thread uses cancel, which lives in this block.
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(ComfyUIClient, StartIfNeededDecisions)
{
    int starts = 0;
    ComfyUIClientOptions options;
    options.poll_interval = 10ms;
    // Takes the place of the real launch: it counts the calls and starts nothing. An empty
    // optional means that the start succeeded; a text is the reason why it failed.
    options.start_detached = [&](const platform::DetachedLaunch &) {
        ++starts;
        return std::optional<QString>();
    };

    {
        // Reachable but busy: nothing is started; the wait ends once the queue is empty.
        FakeComfyUIOptions busy;
        // The starter path used below does not exist. Getting to ready in spite of it shows that a
        // reachable server, even a busy one, is waited for without looking at the starter.
        busy.busy_polls = 3;
        FakeComfyUI server(busy);
        LogLines log;
        const ComfyUIStatus st =
            ComfyUIClient(server.url(), options).start_if_needed(u"/nonexistent/start.bat"_s, 30, nullptr, log.fn());
        EXPECT_TRUE(st.ready);
        EXPECT_EQ(starts, 0);
        EXPECT_EQ(log.lines.first(), u"ComfyUI busy"_s);
        EXPECT_EQ(log.lines.last(), u"ComfyUI ready"_s);
    }

    RefusingServer refusing;
    const ComfyUIClient down(refusing.url(), options);
    // An empty path means that no starter is configured. The message tells the user both ways out
    // and is given at once, without a wait.
    EXPECT_EQ(failure_text([&] { down.start_if_needed({}); }),
              u"ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings."_s);
    QTemporaryDir dir;
    const QString missing = dir.filePath(u"missing.bat"_s);
    EXPECT_EQ(failure_text([&] { down.start_if_needed(missing); }),
              u"ComfyUI starter app not found: "_s + QDir::toNativeSeparators(missing));
    // Both refusals above happen before the launch hook is called.
    EXPECT_EQ(starts, 0);

    // Started, but the server never comes up within the limit.
    const QString starter = dir.filePath(u"start.sh"_s);
    // The file only has to exist to pass the check for a missing starter; the hook never runs it.
    write_file(starter, "exit 0\n");
    LogLines log;
    // The hook reports success, but the server stays down, so the limit of 0.2 s has to end the
    // wait. With a poll every 10 ms it can be this short.
    EXPECT_EQ(failure_text([&] { down.start_if_needed(starter, 0.2, nullptr, log.fn()); }),
              u"ComfyUI did not become ready within 0.2 seconds."_s);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(log.lines.first(), u"Starting ComfyUI: "_s + QDir::toNativeSeparators(starter));

    // The changed hook is for the new client built in the next statement; down keeps being the
    // client for the cases above.
    options.start_detached = [](const platform::DetachedLaunch &) { return std::optional<QString>(u"denied"_s); };
    // Only the start of the message is compared, so the wording of the path and the cause after it
    // is left open.
    EXPECT_TRUE(failure_text([&] {
                    ComfyUIClient(refusing.url(), options).start_if_needed(starter, 5);
                }).startsWith(u"Could not start the ComfyUI starter app "_s));
}

TEST(ComfyUIClient, StartIfNeededStartsTheStarterDetached)
{
    // The starter script brings the "server" up by creating the file it waits for, from its own folder.
    QTemporaryDir dir;
    const QString trigger = dir.filePath(u"listen-now"_s);
    FakeComfyUIOptions options;
    options.refuse_until = trigger;
    FakeComfyUI server(options);

    // The blank in the folder name checks that the path reaches the shell as one argument.
    const QString folder = dir.filePath(u"my starter"_s);
    QDir().mkpath(folder);
    const QString starter = folder + u"/start.sh"_s;
    // The touch comes last on purpose. It is what makes the server reachable, so by the time the
    // client sees it ready, both lines of started-in.txt have been written and can be read without
    // waiting.
    write_file(starter,
               QByteArray("pwd > started-in.txt\necho \"$0\" >> started-in.txt\ntouch '") + trigger.toUtf8() + "'\n");

    LogLines log;
    // No start_detached is given here, so the script is run by the client's own launch code,
    // unlike in the test before.
    const ComfyUIStatus st = ComfyUIClient(server.url(), fast_polls()).start_if_needed(starter, 20, nullptr, log.fn());
    EXPECT_TRUE(st.ready);
    EXPECT_EQ(log.lines.first(), u"Starting ComfyUI: "_s + starter);
    EXPECT_EQ(log.lines.last(), u"ComfyUI ready"_s);
    const QList<QByteArray> lines = read_file(folder + u"/started-in.txt"_s).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // Compared in canonical form because pwd may print the temporary folder with symbolic links
    // resolved, while Qt keeps the path it was given.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(lines[0])).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
    EXPECT_EQ(QString::fromUtf8(lines[1]), starter);
}

// ---- Requests

TEST(ComfyUIClient, SubmitPrompt)
{
    FakeComfyUI server;
    png_file(server.input_dir(), u"in.png"_s, Qt::red);
    const ComfyUIClient client(server.url() + u"/"_s);

    // The arguments after the image name are width, height, number of frames and frames per
    // second: here 64 x 48, 3 frames at 8 per second. The checks below find the width and the rate
    // again in what the server received.
    const QString id = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    EXPECT_FALSE(id.isEmpty());
    const ordered_json prompts = server.state()["prompts"];
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["prompt_id"], id.toStdString());
    EXPECT_EQ(prompts[0]["client_id"], client.client_id().toStdString());
    EXPECT_EQ(prompts[0]["width"], 64);
    EXPECT_EQ(prompts[0]["fps"], 8);

    // A stock server refuses the editor's saved form; the message summarises the answer's error.
    const ordered_json editor = ordered_json::parse(R"({"id": "abc", "nodes": [], "links": []})");
    const QString refused = failure_text([&] { client.submit_prompt(editor); });
    EXPECT_EQ(refused, u"ComfyUI refused the prompt: Cannot execute because a node is missing the class_type "
                       u"property: Node ID '#id'"_s);

    // Validation failures name the node, its type and the server's reason; the raw answer stays on the error.
    const QString invalid = failure_text([&] { client.submit_prompt(api_workflow(u"missing.png"_s, 64, 48, 3, 8)); });
    EXPECT_EQ(invalid, u"ComfyUI refused the prompt: node 52 (LoadImage): Custom validation failed for node: image - "
                       u"Invalid image file: missing.png"_s);
    // The call above has already shown that this request is refused. It is sent once more to read
    // the status and the raw body, which the message alone does not carry.
    try {
        client.submit_prompt(api_workflow(u"missing.png"_s, 64, 48, 3, 8));
    } catch (const ComfyUIHttpError &e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_TRUE(e.body().contains("\"node_errors\""));
    }

    // The request itself succeeds but its answer holds no prompt_id. That must be an error at
    // once, because without an id there is nothing to wait for later.
    server.configure({{"faults", {{"prompt", {{"mode", "empty"}, {"count", 1}}}}}});
    EXPECT_EQ(failure_text([&] { client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8)); }),
              u"ComfyUI did not return a prompt_id."_s);

    server.configure({{"faults", {{"prompt", {{"mode", "500"}, {"count", 1}}}}}});
    // With a body in the answer the message shows that body. The redirect below is reported with
    // its reason phrase, "Found", instead.
    EXPECT_EQ(failure_text([&] { client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8)); }),
              u"ComfyUI HTTP 500: 500 Internal Server Error\n\nServer got itself in trouble"_s);
    // A redirect is no accepted prompt.
    server.configure({{"faults", {{"prompt", {{"mode", "redirect"}, {"count", 1}}}}}});
    EXPECT_EQ(failure_text([&] { client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8)); }),
              u"ComfyUI HTTP 302: Found"_s);

    // An answer that is no JSON is a transport failure; a server that cannot be reached is named.
    server.configure({{"faults", {{"prompt", {{"mode", "nonjson"}, {"count", 1}}}}}});
    EXPECT_THROW(client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8)), HttpTransportError);
    RefusingServer refusing;
    ComfyUIClientOptions impatient;
    // Bounds how long a server that does not respond is tried again, so the two calls below give
    // up quickly.
    impatient.silence_limit = 300ms;
    const ComfyUIClient unreachable(refusing.url(), impatient);
    EXPECT_THROW(unreachable.submit_prompt(editor), ComfyUIUnreachable);
    // Caught as HttpTransportError, the class callers can handle for plain requests. The message
    // has to name the address and then give a cause, which the size check below covers.
    const QString message = failure_text_of<HttpTransportError>([&] { unreachable.get_json(u"/queue"_s); });
    EXPECT_TRUE(message.startsWith(u"Could not reach ComfyUI at %1: "_s.arg(refusing.url()))) << u8(message);
    EXPECT_GT(message.size(), u"Could not reach ComfyUI at %1: "_s.arg(refusing.url()).size());
}

// Lost answers of every kind of request are sent again; a submit whose answer was lost after the server
// queued it is found in the queue or history instead of being queued twice.
TEST(ComfyUIClient, LostAnswersAreRetriedAndNothingIsQueuedTwice)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    options.drop_rate = 0.5;
    options.seed = 7;
    FakeComfyUI server(options);
    png_file(server.input_dir(), u"in.png"_s, Qt::red);
    ComfyUIClientOptions patient = fast_polls();
    // Short pauses between repeated attempts, 10 ms at first and at most 50 ms, so that eight
    // rounds with many lost answers finish quickly.
    patient.retry_delay_first = 10ms;
    patient.retry_delay_max = 50ms;
    const ComfyUIClient client(server.url(), patient);
    const QString image = png_file(server.root(), u"src.png"_s, Qt::blue);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // With no starter configured, this call would fail at once if a single lost answer counted
        // as unreachable. It passes only because the probe asks again.
        EXPECT_TRUE(client.start_if_needed({}, 30).ready);
        const QString name = client.upload_image(image);
        const QString id = client.submit_prompt(api_workflow(name, 64, 48, 3, 8));
        EXPECT_EQ(client.wait_for_history(id, 30)["status"]["status_str"], "success");
        EXPECT_TRUE(client.get_json(u"/object_info"_s).contains("LoadImage"));
    }
    // Every submit queued exactly one render, although about half of the answers were lost.
    const ordered_json prompts = server.state()["prompts"];
    // Counted on the server, so a prompt queued twice would show here even if the client had
    // noticed nothing. Eight rounds must give eight prompts.
    EXPECT_EQ(prompts.size(), 8u);
    std::set<std::string> ids;
    for (const ordered_json &prompt : prompts)
        ids.insert(prompt["prompt_id"].get<std::string>());
    // A set drops repeated ids, so eight entries mean that each prompt had an id of its own.
    EXPECT_EQ(ids.size(), 8u);
    // Proves that the test exercised what it is for: more than 8 submits for 8 prompts means that
    // at least one was sent again.
    EXPECT_GT(server.requests().filter(u"POST /prompt"_s).size(), 8);
}

// The editor's saved form, as the scenario runner sends it: refused by a stock server, rendered by one
// with a converting extension (muted and bypassed nodes are left out, as the editor does).
TEST(ComfyUIClient, StandInRendersEditorFormWorkflows)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    FakeComfyUI stock(options);
    // Set after stock has been constructed, so only the second server converts the editor's form.
    options.accept_editor_form = true;
    FakeComfyUI converting(options);
    // Only the converting server needs the image; the stock one refuses the workflow because of
    // its form.
    png_file(converting.input_dir(), u"in.png"_s, Qt::red);

    struct Case {
        const char *fixture;
        QStringList outputs; // relative to the output folder, without the date-named folders
        int fps;
    };
    const Case cases[] = {
        {"comfy-org_video_wan2_2_14B_i2v.json", {u"video/ComfyUI_00001_.mp4"_s}, 16},
        {"umeairt_WAN2.2_Img2Video_GGUF.json", {u"_IN_00001.mp4"_s, u"_OG_00001.mp4"_s}, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        ordered_json workflow = ordered_json::parse(
            read_file(QStringLiteral(QRN_TEST_DATA_DIR) + u"/comfyui-workflows/"_s + QString::fromUtf8(c.fixture))
                .toStdString());
        // Adapts the saved workflow to the test. In the editor's form a node's settings are a
        // plain list, so they are addressed by position: for LoadImage entry 0 is the image, and
        // for WanImageToVideo entries 0, 1 and 2 are width, height and length. The small size and
        // 5 frames keep the render cheap, and the checks below find 64 and 5 again.
        for (ordered_json &node : workflow["nodes"]) {
            if (node["type"] == "LoadImage")
                node["widgets_values"][0] = "in.png";
            if (node["type"] == "WanImageToVideo") {
                node["widgets_values"][0] = 64;
                node["widgets_values"][1] = 48;
                node["widgets_values"][2] = 5;
            }
        }
        const QString refused = failure_text([&] { ComfyUIClient(stock.url()).submit_prompt(workflow); });
        EXPECT_TRUE(refused.startsWith(u"ComfyUI refused the prompt: Cannot execute because a node is missing the "
                                       u"class_type property"_s))
            << refused.toStdString();

        const ComfyUIClient client(converting.url(), fast_polls());
        const QString id = client.submit_prompt(workflow);
        // back() is the newest prompt, as the same server receives one for each fixture.
        const ordered_json prompt = converting.state()["prompts"].back();
        EXPECT_EQ(prompt["form"], "editor");
        EXPECT_EQ(prompt["width"], 64);
        EXPECT_EQ(prompt["length"], 5);
        EXPECT_EQ(prompt["fps"], c.fps);
        const QStringList files = output_files_from_history(client.wait_for_history(id, 30), converting.output_dir());
        // ASSERT, because the loop below uses the index of files for c.outputs as well and must
        // not run past its end.
        ASSERT_EQ(files.size(), c.outputs.size());
        for (int i = 0; i < files.size(); ++i) {
            // Compared from the end only, since a date-named folder, different each day, may come
            // before the file name.
            EXPECT_TRUE(files[i].endsWith(c.outputs[i])) << files[i].toStdString();
            EXPECT_TRUE(QFileInfo::exists(files[i]));
        }
    }
}

TEST(ComfyUIClient, UploadNaming)
{
    FakeComfyUI server;
    QTemporaryDir dir;
    const ComfyUIClient client(server.url());
    const QString red = png_file(dir.path(), u"shot.png"_s, Qt::red);
    QDir().mkpath(dir.filePath(u"other"_s));
    // Has the same file name as the red picture but other bytes, and so needs a folder of its own.
    // This pair is what makes a name clash on the server.
    const QString blue = png_file(dir.filePath(u"other"_s), u"shot.png"_s, Qt::blue);

    // overwrite is not given here and is true by default, as the first recorded upload confirms
    // further down.
    EXPECT_EQ(client.upload_image(red), u"shot.png"_s);
    EXPECT_EQ(read_file(server.input_dir() + u"/shot.png"_s), read_file(red)); // bytes arrive unchanged
    // Without overwrite: the same bytes keep their name, different bytes get the next free one.
    EXPECT_EQ(client.upload_image(red, u"input"_s, false), u"shot.png"_s);
    // The server picks the name, so callers have to put the returned one into the workflow: the
    // local name "shot.png" would load the red picture here.
    EXPECT_EQ(client.upload_image(blue, u"input"_s, false), u"shot (1).png"_s);
    EXPECT_EQ(read_file(server.input_dir() + u"/shot (1).png"_s), read_file(blue));
    // With overwrite the name is kept and the file replaced.
    EXPECT_EQ(client.upload_image(blue), u"shot.png"_s);
    EXPECT_EQ(read_file(server.input_dir() + u"/shot.png"_s), read_file(blue));

    // Letters outside ASCII and a blank have to survive the upload header in both directions: in
    // the returned name and in the name of the stored file.
    const QString umlaut = png_file(dir.path(), u"Gr\u00fc\u00dfe 1.png"_s, Qt::green);
    EXPECT_EQ(client.upload_image(umlaut), u"Gr\u00fc\u00dfe 1.png"_s);
    EXPECT_TRUE(QFileInfo::exists(server.input_dir() + u"/Gr\u00fc\u00dfe 1.png"_s));

    // Recorded in the order of the calls: entry 0 is the first upload with the defaults, entry 1
    // the repeated one without overwrite.
    const ordered_json uploads = server.state()["uploads"];
    EXPECT_EQ(uploads[0]["type"], "input");
    EXPECT_EQ(uploads[0]["overwrite"], "true");
    EXPECT_EQ(uploads[1]["overwrite"], "false");
    // The header names the boundary without the two extra dashes that each delimiter line in the
    // body starts with.
    const QRegularExpression content_type(u"^multipart/form-data; boundary=----Quorrinboundary_\\d+_[0-9a-f]+$"_s);
    EXPECT_TRUE(content_type.match(qs(uploads[0]["content_type"].get<std::string>())).hasMatch());

    const QString missing = dir.filePath(u"nope.png"_s);
    EXPECT_EQ(failure_text([&] { client.upload_image(missing); }),
              u"Input image not found: "_s + QDir::toNativeSeparators(missing));
    // A folder exists but is no file, so it is refused with the same message as a missing path.
    EXPECT_EQ(failure_text([&] { client.upload_image(dir.path()); }),
              u"Input image not found: "_s + QDir::toNativeSeparators(dir.path()));

    // The server's refusal (an unknown type answers 400 with an empty body: its reason phrase stands in)
    // and a failing server.
    EXPECT_EQ(failure_text([&] { client.upload_image(red, u"elsewhere"_s); }),
              u"ComfyUI upload failed (400): Bad Request"_s);
    server.configure({{"faults", {{"upload", {{"mode", "500"}, {"count", 1}}}}}});
    EXPECT_EQ(failure_text([&] { client.upload_image(red); }),
              u"ComfyUI upload failed (500): 500 Internal Server Error\n\nServer got itself in trouble"_s);
    // An answer without a name falls back to the local file name.
    server.configure({{"faults", {{"upload", {{"mode", "empty"}, {"count", 1}}}}}});
    EXPECT_EQ(client.upload_image(umlaut), u"Gr\u00fc\u00dfe 1.png"_s);
}

// ---- History

TEST(ComfyUIClient, HistoryPollingThroughFailedPolls)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    // The render outlasts several polls of 20 ms, so the client is still asking when the second
    // fault is set after 50 ms.
    options.render_seconds = 0.3;
    FakeComfyUI server(options);
    png_file(server.input_dir(), u"in.png"_s, Qt::red);
    const ComfyUIClient client(server.url(), fast_polls());
    const QString id = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));

    server.configure({{"faults", {{"history", {{"mode", "drop"}, {"count", 1}}}}}});
    LogLines log;
    // Failed polls are logged and retried; the second fault kind follows the first.
    std::thread second_fault([&] {
        std::this_thread::sleep_for(50ms);
        server.configure({{"faults", {{"history", {{"mode", "nonjson"}, {"count", 1}}}}}});
    });
    const ordered_json entry = client.wait_for_history(id, 30, nullptr, log.fn());
    second_fault.join();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["status"]["status_str"], "success");
    // At least one line for each of the two faults. More are allowed, because the lines are
    // checked for their prefix only.
    ASSERT_GE(log.lines.size(), 2);
    for (const QString &line : log.lines)
        EXPECT_TRUE(line.startsWith(u"Waiting for history: "_s)) << line.toStdString();
    EXPECT_TRUE(log.lines[0].contains(u"transfer closed"_s, Qt::CaseInsensitive)) << log.lines[0].toStdString();
    // Two failed polls and the one that brought the entry make at least three requests.
    EXPECT_GE(server.requests().filter(u"GET /history/"_s + id).size(), 3);

    const QStringList files = output_files_from_history(entry, server.output_dir());
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0], server.output_dir() + u"/video/ComfyUI_00001_.mp4"_s);
    EXPECT_TRUE(QFileInfo::exists(files[0]));
}

TEST(ComfyUIClient, HistoryErrorsTimeOutsAndCancellation)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    options.render = u"error"_s;
    FakeComfyUI server(options);
    png_file(server.input_dir(), u"in.png"_s, Qt::red);
    const ComfyUIClient client(server.url(), fast_polls());

    // The submit succeeds: a render error is not known until the history holds the finished entry,
    // so it is the wait that reports it.
    const QString failed = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    // The history entry's execution_error names the node, its type and the exception.
    EXPECT_EQ(failure_text([&] { client.wait_for_history(failed, 30); }),
              u"ComfyUI reported a render error: node 50 (WanImageToVideo): torch.OutOfMemoryError: Allocation on "
              u"device failed (simulated)."_s);

    // Applies to prompts sent from now on. The entry of the failed prompt stays in the history and
    // is used again below.
    server.configure({{"render", "never"}});
    const QString stuck = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    FakeClock clock;
    // A second client with its own client id can wait for a prompt submitted by the first, because
    // the history is asked for by prompt id.
    const ComfyUIClient virtual_time(server.url(), with_clock(clock));
    EXPECT_EQ(failure_text([&] { virtual_time.wait_for_history(stuck, 6); }), u"Render timed out after 6 seconds."_s);
    // Polls at 0 and 3 s, each followed by a sleep; the second sleep reaches the limit of 6 s.
    // Checked before the next waits add to the list.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));
    EXPECT_EQ(failure_text([&] { virtual_time.wait_for_history(stuck, 0); }), u"Render timed out after 0 seconds."_s);

    // An answer holding only other prompts' entries keeps the loop polling.
    server.configure({{"faults", {{"history", {{"mode", "other"}}}}}});
    // Uses the failed prompt on purpose. If its own entry were read, the result would be the
    // render error; the time-out shows that entries of other prompts are passed over.
    EXPECT_EQ(failure_text([&] { virtual_time.wait_for_history(failed, 9); }), u"Render timed out after 9 seconds."_s);
    server.configure({{"faults", {{"history", nullptr}}}});

    CancelFlag cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        cancel.set();
    });
    const auto start = std::chrono::steady_clock::now();
    // Runs on the real clock with the default poll interval. The limit of 7200 s is far beyond the
    // test, so only the stop request can end the wait.
    EXPECT_EQ(failure_text([&] { ComfyUIClient(server.url()).wait_for_history(stuck, 7200, &cancel); }),
              u"Render cancelled."_s);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not a whole 3-second poll interval
}

// The waiting loops hand their cancel flag to each request: a stop request ends a request the server is
// slow to answer instead of waiting for its time limit (3 s for the queue, 10 s for the history).
TEST(ComfyUIClient, StopRequestsEndRequestsInProgress)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    options.render = u"never"_s;
    FakeComfyUI server(options);
    png_file(server.input_dir(), u"in.png"_s, Qt::red);
    const ComfyUIClient client(server.url());
    const QString stuck = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));

    // Wraps the two waiting calls in one signature so that both go through the same steps. Each
    // row names the endpoint to slow down, the wait that asks it, and the message expected after a
    // stop.
    const struct {
        const char *endpoint;
        std::function<void(const CancelFlag *, const LogFn &)> wait;
        QString message;
    } cases[] = {
        {"queue", [&](const CancelFlag *c, const LogFn &l) { client.wait_until_ready(180, c, l); },
         u"ComfyUI wait cancelled."_s},
        {"history", [&](const CancelFlag *c, const LogFn &l) { client.wait_for_history(stuck, 7200, c, l); },
         u"Render cancelled."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The delay is longer than either request's own limit. No count is given, so the fault
        // stays until it is cleared at the end of the round.
        server.configure({{"faults", {{c.endpoint, {{"mode", "slow"}, {"delay", 20}}}}}});
        CancelFlag cancel;
        LogLines log;
        std::thread stopper([&] {
            // Long enough for the request to be under way, so that the stop request meets it there
            // and not before it is sent.
            std::this_thread::sleep_for(200ms);
            cancel.set();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_text([&] { c.wait(&cancel, log.fn()); }), c.message);
        stopper.join();
        // Well below both limits of 3 s and 10 s, so a wait that ends in this time was ended by
        // the flag and not by a request running out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u" | "_s).toStdString(); // no failed poll reported
        server.configure({{"faults", {{c.endpoint, nullptr}}}});
    }
}

// Needs ffmpeg and ffprobe: the stand-in renders with the one, the test measures with the other.
TEST(ComfyUIClient, RendersARealVideoFromTheUploadedImage)
{
    FakeComfyUI server;
    QTemporaryDir dir;
    const ComfyUIClient client(server.url(), fast_polls());
    // The picture is 100 x 60, while the workflow asks for 96 x 64. The size measured at the end
    // therefore has to come from the workflow.
    const QString name = client.upload_image(png_file(dir.path(), u"frame.png"_s, Qt::darkCyan, 100, 60));

    ordered_json workflow = api_workflow(name, 96, 64, 9, 12);
    // A second output node in VHS style reports its clip under "gifs".
    workflow["60"] = ordered_json::parse(
        R"({"class_type": "VHS_VideoCombine", "inputs": {"frame_rate": 12, "filename_prefix": "WAN/clip",
            "format": "video/h264-mp4", "images": ["8", 0]}})");
    // The submit runs first, as the argument of the wait. The limit of 60 s allows for real
    // encoding of two clips.
    const ordered_json entry = client.wait_for_history(client.submit_prompt(workflow), 60);
    EXPECT_EQ(entry["outputs"]["58"]["animated"], ordered_json::array({true}));

    const QStringList files = output_files_from_history(entry, server.output_dir());
    // ASSERT, because files[0] is handed to ffprobe below. The clip of the workflow's own output
    // node comes before that of the node added here.
    ASSERT_EQ(files, (QStringList{server.output_dir() + u"/video/ComfyUI_00001_.mp4"_s,
                                  server.output_dir() + u"/WAN/clip_00001.mp4"_s}));
    QProcess probe;
    // nb_read_frames is filled in only with -count_frames, which makes ffprobe read the whole
    // stream and count, so the result does not depend on what the file's header says.
    probe.start(u"ffprobe"_s,
                {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-count_frames"_s, u"-show_entries"_s,
                 u"stream=width,height,r_frame_rate,nb_read_frames"_s, u"-of"_s, u"csv=p=0"_s, files[0]});
    ASSERT_TRUE(probe.waitForFinished(30000));
    // Width, height, rate as a fraction and counted frames: 96 x 64 at 12/1 with 9 frames, exactly
    // the numbers passed to api_workflow.
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), u"96,64,12/1,9"_s);
}
