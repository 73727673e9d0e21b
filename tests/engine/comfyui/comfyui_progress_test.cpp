// ctest-labels: comfyui
#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/core/text.h"

#include "support/fake_comfyui.h"
#include "support/test_paths.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Builds a binary socket message: two big-endian 32-bit numbers, event type then image type,
// followed by the image bytes. framed_preview(1, 2, png) therefore starts 00 00 00 01 00 00 00 02,
// and the image begins at byte 8.
QByteArray framed_preview(quint32 event_type, quint32 image_type, const QByteArray &image)
{
    // All eight header bytes must exist before the two writes below, which store through raw
    // pointers at offsets 0 and 4 and do not grow the array.
    QByteArray out(8, '\0');
    qToBigEndian<quint32>(event_type, reinterpret_cast<uchar *>(out.data()));
    qToBigEndian<quint32>(image_type, reinterpret_cast<uchar *>(out.data()) + 4);
    return out + image;
}

// Events the listener delivered, safe to read from the test's thread.
struct Received {
    // Guards events and log. The callbacks write both while a test may be counting, so each access
    // in this struct takes the lock first.
    std::mutex mutex;
    std::vector<ComfyUIEvent> events;
    QStringList log;

    // The callbacks capture this, so a Received has to outlive the listener it is given to. The
    // tests declare it before the listener, which makes C++ destroy it afterwards. The 100 ms
    // reconnect interval lets a test see several connection attempts within one short render.
    ComfyUIProgressListenerOptions options()
    {
        return {.on_event =
                    [this](const ComfyUIEvent &e) {
                        const std::lock_guard lock(mutex);
                        events.push_back(e);
                    },
                .log =
                    [this](const QString &line) {
                        const std::lock_guard lock(mutex);
                        log << line;
                    },
                .reconnect_interval = 100ms};
    }
    // An empty prompt_id matches events of the kind from any prompt; a given one must match
    // exactly.
    int count(ComfyUIEvent::Kind kind, const QString &prompt_id = {})
    {
        const std::lock_guard lock(mutex);
        return int(std::count_if(events.begin(), events.end(), [&](const ComfyUIEvent &e) {
            return e.kind == kind && (prompt_id.isEmpty() || e.prompt_id == prompt_id);
        }));
    }
    // Returns a copy made under the lock, so the caller can examine it while the listener goes on
    // appending.
    QStringList log_lines()
    {
        const std::lock_guard lock(mutex);
        return log;
    }
};

// Polls the condition about every 10 ms on the calling thread until it holds or the limit passes.
// The condition runs many times, so it must be repeatable, and it has to do its own locking for
// data shared with other threads.
template <typename F> bool eventually(F &&condition, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return condition();
}

// Writes a real 16 by 16 image. ASSERT_TRUE requires a function returning void, and on failure it
// leaves this helper, not the test that called it.
void write_png(const QString &path)
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(path));
}

} // namespace

// Checks the two parsers without a socket. The table covers the fields most messages share; the
// queue count, cached nodes, error text and preview image are checked separately below it.
TEST(ComfyUIProgressMessages, TextAndBinaryMessagesAreRead)
{
    using Kind = ComfyUIEvent::Kind;
    struct Case {
        const char *name;
        QByteArray text;
        Kind kind;
        QString prompt_id;
        QString node;
        int value;
        int max;
    };
    // Absent fields are expected as empty text or 0, so the old progress message yields 1 of 4
    // with no prompt and no node. A null node also reads as empty, and that is how the end of a
    // prompt looks. Unknown types, broken JSON and a missing type all give Kind::Other instead of
    // an exception.
    const Case cases[] = {
        {"status",
         R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}},"sid":"c"}})",
         Kind::Status,
         {},
         {},
         0,
         0},
        {"start",
         R"({"type":"execution_start","data":{"prompt_id":"p","timestamp":1}})",
         Kind::ExecutionStart,
         u"p"_s,
         {},
         0,
         0},
        {"executing", R"({"type":"executing","data":{"node":"12","display_node":"12","prompt_id":"p"}})",
         Kind::Executing, u"p"_s, u"12"_s, 0, 0},
        {"executing null: done",
         R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})",
         Kind::Executing,
         u"p"_s,
         {},
         0,
         0},
        {"progress", R"({"type":"progress","data":{"value":7,"max":20,"prompt_id":"p","node":"3"}})", Kind::Progress,
         u"p"_s, u"3"_s, 7, 20},
        {"old progress without prompt",
         R"({"type":"progress","data":{"value":1,"max":4}})",
         Kind::Progress,
         {},
         {},
         1,
         4},
        {"success",
         R"({"type":"execution_success","data":{"prompt_id":"p","timestamp":2}})",
         Kind::Success,
         u"p"_s,
         {},
         0,
         0},
        {"interrupted", R"({"type":"execution_interrupted","data":{"prompt_id":"p","node_id":"3"}})", Kind::Interrupted,
         u"p"_s, u"3"_s, 0, 0},
        {"unknown type", R"({"type":"crystools.monitor","data":{}})", Kind::Other, {}, {}, 0, 0},
        {"not JSON", "{oops", Kind::Other, {}, {}, 0, 0},
        {"no type", R"({"data":{}})", Kind::Other, {}, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ComfyUIEvent e = parse_comfyui_text_message(c.text);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.prompt_id, c.prompt_id);
        EXPECT_EQ(e.node, c.node);
        EXPECT_EQ(e.value, c.value);
        EXPECT_EQ(e.max, c.max);
    }
    EXPECT_EQ(parse_comfyui_text_message(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}}})")
                  .queue_remaining,
              2);
    // The cached nodes arrive as a list in one message, so they have their own field beside the
    // single node.
    EXPECT_EQ(
        parse_comfyui_text_message(R"({"type":"execution_cached","data":{"nodes":["1","2"],"prompt_id":"p"}})").nodes,
        (QStringList{u"1"_s, u"2"_s}));
    // The two raw literals join into one JSON text. The parser already composes the readable
    // sentence, with the node id first, its type in brackets, then exception type and message.
    const ComfyUIEvent error = parse_comfyui_text_message(
        R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"3","node_type":"KSampler",)"
        R"("exception_type":"RuntimeError","exception_message":"boom","traceback":[]}})");
    EXPECT_EQ(error.kind, Kind::Error);
    EXPECT_EQ(error.error_text, u"ComfyUI reported a render error: node 3 (KSampler): RuntimeError: boom"_s);

    // The length is given explicitly, one byte for \x89 and seven characters after it. These bytes
    // are no decodable image, so the format expected below comes from the header's image type and
    // not from the content.
    const QByteArray png("\x89PNG....", 8);
    const ComfyUIEvent preview = parse_comfyui_binary_message(framed_preview(1, 2, png));
    EXPECT_EQ(preview.kind, Kind::Preview);
    EXPECT_EQ(preview.image_format, u"PNG"_s);
    // The image must come back without the 8-byte header, or a decoder would not find the start of
    // the picture.
    EXPECT_EQ(preview.image, png);
    EXPECT_EQ(parse_comfyui_binary_message(framed_preview(1, 1, "jpeg")).image_format, u"JPEG"_s);
    // Unencoded previews (event type 2), unknown image types and short frames are not previews.
    EXPECT_EQ(parse_comfyui_binary_message(framed_preview(2, 2, png)).kind, Kind::Other);
    EXPECT_EQ(parse_comfyui_binary_message(framed_preview(1, 3, png)).kind, Kind::Other);
    // The explicit 4 is needed because the literal starts with a zero byte, where a plain C string
    // would end. Four bytes hold an event type but no image type.
    EXPECT_EQ(parse_comfyui_binary_message(QByteArray("\0\0\0\1", 4)).kind, Kind::Other);
}

TEST(ComfyUIProgressMessages, SocketUrlFollowsTheBaseUrl)
{
    // The scheme maps http to ws and https to wss, host and port stay, and the client id becomes
    // the clientId query value.
    EXPECT_EQ(comfyui_socket_url(u"http://127.0.0.1:8188"_s, u"client_1"_s),
              u"ws://127.0.0.1:8188/ws?clientId=client_1"_s);
    // A base path is kept in front of /ws, and its trailing slash does not lead to a double one.
    EXPECT_EQ(comfyui_socket_url(u"https://gpu.local/comfy/"_s, u"c"_s), u"wss://gpu.local/comfy/ws?clientId=c"_s);
}

// Three inputs lead to readable errors here: the data of an execution_error message, a whole
// history entry, and the body of a refused submission. The first two must word the same failure
// alike, since a render's error can arrive by socket or by history.
TEST(ComfyUIErrorTexts, RenderErrorsAndRefusalsNameTheNode)
{
    struct Case {
        const char *name;
        const char *data;
        QString text;
    };
    // Each row leaves out parts to show that their separators go too: without a node id the type
    // stands alone and unbracketed, and without any part the sentence ends in a full stop. The \n
    // stands in a raw string, so the JSON parser turns it into a line break, which becomes a
    // space; trailing blanks are cut.
    const Case cases[] = {
        {"everything", R"({"node_id":"12","node_type":"KSamplerAdvanced","exception_type":"torch.OutOfMemoryError",
                            "exception_message":"Allocation on device"})",
         u"ComfyUI reported a render error: node 12 (KSamplerAdvanced): torch.OutOfMemoryError: Allocation on device"_s},
        {"no type of node", R"({"node_id":"12","exception_type":"E","exception_message":"m"})",
         u"ComfyUI reported a render error: node 12: E: m"_s},
        {"no node id", R"({"node_type":"VAEDecode","exception_message":"m"})",
         u"ComfyUI reported a render error: VAEDecode: m"_s},
        {"message on lines", R"({"exception_message":"first\nsecond  "})",
         u"ComfyUI reported a render error: first second"_s},
        {"nothing", R"({"traceback":[]})", u"ComfyUI reported a render error."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_error_text(ordered_json::parse(c.data)), c.text);
    }

    // The history entry: the execution_error message of its status, not the echoed prompt.
    const ordered_json entry = ordered_json::parse(R"({"prompt": [1, "p", {"huge": "graph"}], "outputs": {},
        "status": {"status_str": "error", "completed": false, "messages": [
            ["execution_start", {"prompt_id": "p"}],
            ["execution_error", {"prompt_id": "p", "node_id": "3", "node_type": "KSampler",
                                 "exception_type": "RuntimeError", "exception_message": "boom"}]]}})");
    EXPECT_EQ(render_error_message(entry), u"ComfyUI reported a render error: node 3 (KSampler): RuntimeError: boom"_s);
    // A failed status without messages still gives the general sentence, so a failure is not
    // reported as empty text.
    EXPECT_EQ(render_error_message(ordered_json::parse(R"({"status": {"status_str": "error"}})")),
              u"ComfyUI reported a render error."_s);
    // The text for the log keeps the error details but drops the echoed graph, which can be very
    // large.
    const std::string logged = history_status_text(entry);
    EXPECT_NE(logged.find("exception_message"), std::string::npos);
    EXPECT_EQ(logged.find("huge"), std::string::npos);

    // Each error of a node becomes its own entry, so node 7 is named twice. Details follow their
    // message after a colon when there are some. The general "Prompt outputs failed validation" is
    // left out once nodes can be named.
    EXPECT_EQ(refused_prompt_message(R"({"error": {"type": "prompt_outputs_failed_validation",
        "message": "Prompt outputs failed validation", "details": ""}, "node_errors": {
        "52": {"errors": [{"type": "custom_validation_failed", "message": "Custom validation failed for node",
                           "details": "image - Invalid image file: x.png"}], "class_type": "LoadImage"},
        "7": {"errors": [{"message": "Required input is missing", "details": "clip"},
                         {"message": "Value not in list"}], "class_type": "CLIPTextEncode"}}})"),
              u"ComfyUI refused the prompt: node 52 (LoadImage): Custom validation failed for node: image - Invalid "
              u"image file: x.png; node 7 (CLIPTextEncode): Required input is missing: clip; node 7 (CLIPTextEncode): "
              u"Value not in list"_s);
    // Without node errors the general message is what remains to report. An empty details text
    // adds no colon.
    EXPECT_EQ(refused_prompt_message(R"({"error": {"message": "Prompt has no outputs", "details": ""},
                                         "node_errors": {}})"),
              u"ComfyUI refused the prompt: Prompt has no outputs"_s);
    // Here error is plain text instead of an object and node_errors a list instead of an object;
    // both shapes have to be accepted.
    EXPECT_EQ(refused_prompt_message(R"({"error": "no prompt", "node_errors": []})"),
              u"ComfyUI refused the prompt: no prompt"_s);
    // A body that is not JSON yields empty text and no exception.
    EXPECT_EQ(refused_prompt_message("<html>Bad Request</html>"), QString());
}

// Feeds messages by hand to follow how the share is computed. feed() returns whether the message
// was taken for this prompt, not whether the share moved.
TEST(PromptProgressShare, MovesWithNodesAndSamplerSteps)
{
    const auto msg = [](const char *text) { return parse_comfyui_text_message(text); };
    // A sampler carries 90 % of the share; the three other nodes and it the remaining 10 %.
    PromptProgress sampled(u"p"_s, ordered_json::parse(R"({
        "1": {"class_type": "LoadImage", "inputs": {}},
        "2": {"class_type": "KSamplerAdvanced", "inputs": {}, "_meta": {"title": "High noise"}},
        "3": {"class_type": "KSamplerSelect", "inputs": {}},
        "4": {"class_type": "SaveVideo", "inputs": {}}})"));
    // A message naming another prompt is turned away, so other renders on the same server cannot
    // move this one.
    EXPECT_FALSE(sampled.feed(msg(R"({"type":"execution_start","data":{"prompt_id":"other"}})")));
    EXPECT_TRUE(sampled.feed(msg(R"({"type":"execution_start","data":{"prompt_id":"p"}})")));
    EXPECT_TRUE(sampled.feed(msg(R"({"type":"executing","data":{"node":"1","prompt_id":"p"}})")));
    // Without a title in _meta the label falls back to the class type; node 2 below has a title,
    // which wins.
    EXPECT_EQ(sampled.node_label(), u"LoadImage"_s);
    EXPECT_TRUE(sampled.feed(msg(R"({"type":"executing","data":{"node":"2","prompt_id":"p"}})")));
    EXPECT_EQ(sampled.node_label(), u"High noise"_s);
    // Node 2 starting means node 1 is finished: one of four nodes in the 10 % part, 0.1 * 1 / 4 =
    // 0.025. The sampler has reported no step yet.
    EXPECT_DOUBLE_EQ(sampled.share(), 0.1 * 1 / 4);
    std::vector<double> shares;
    // Odd rounds send 1 of 4 without a prompt id, even rounds 2 of 4 with it. Round 3 thus reports
    // fewer steps than round 2, and round 4 brings the step text back to 2/4.
    for (int step = 1; step <= 4; ++step) {
        // Older servers leave the prompt id out of progress messages.
        EXPECT_TRUE(sampled.feed(
            msg(step % 2 ? R"({"type":"progress","data":{"value":1,"max":4,"node":"2"}})"
                         : R"({"type":"progress","data":{"value":2,"max":4,"node":"2","prompt_id":"p"}})")));
        shares.push_back(sampled.share());
    }
    EXPECT_EQ(sampled.step_text(), u"step 2/4"_s);
    // 0.025 + 0.9 * 1/4 = 0.25. The whole 90 % goes to node 2, so KSamplerSelect is not taken for
    // a second sampler despite its name.
    EXPECT_DOUBLE_EQ(shares[0], 0.025 + 0.9 * 0.25);
    EXPECT_DOUBLE_EQ(shares[1], 0.025 + 0.9 * 0.5);
    EXPECT_DOUBLE_EQ(shares[2], shares[1]); // never goes back
    EXPECT_TRUE(sampled.feed(msg(R"({"type":"executing","data":{"node":"4","prompt_id":"p"}})")));
    // The step text belongs to the node that reported it and is cleared when another node starts.
    EXPECT_EQ(sampled.step_text(), QString());
    // Node 4 has started but not ended, so the share must stay below 1 until the null node
    // arrives.
    EXPECT_LT(sampled.share(), 1.0);
    EXPECT_TRUE(sampled.feed(msg(R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})")));
    EXPECT_TRUE(sampled.done());
    EXPECT_DOUBLE_EQ(sampled.share(), 1.0);
    // After the end, even a message for the right prompt is refused, so a late step cannot reopen
    // a finished render.
    EXPECT_FALSE(sampled.feed(msg(R"({"type":"progress","data":{"value":3,"max":4,"node":"2","prompt_id":"p"}})")));

    // Without a sampler every node counts alike, and a node's steps move within its own part.
    PromptProgress plain(u"q"_s, ordered_json::parse(R"({"nodes": [{"id": 5, "type": "A"}, {"id": 6, "type": "B"},
                                                      {"id": 7, "type": "Muted", "mode": 2}]})"));
    // This graph is in the editor's form with a nodes list. The muted node 7 does not count,
    // leaving two nodes at 0.5 each; a cached node counts as finished.
    plain.feed(msg(R"({"type":"execution_cached","data":{"nodes":["5"],"prompt_id":"q"}})"));
    EXPECT_DOUBLE_EQ(plain.share(), 0.5);
    // Progress for node 6 also makes it the current node, with no executing message before it: 0.5
    // + 0.5 * 1/2 = 0.75.
    plain.feed(msg(R"({"type":"progress","data":{"value":1,"max":2,"node":"6","prompt_id":"q"}})"));
    EXPECT_DOUBLE_EQ(plain.share(), 0.75);
    EXPECT_EQ(plain.node_label(), u"B"_s);
}

// Runs one good and one failing render on the same connection, checking that the watch ends the
// wait early both times and that the events belong to the right prompt.
TEST(ComfyUIProgressListener, FollowsAPromptAndReportsItsFailureFirst)
{
    ensure_application_object();
    FakeComfyUIOptions options;
    options.real_video = false;
    options.render_seconds = 0.4;
    options.steps = 4;
    options.previews = true;
    FakeComfyUI server(options);
    write_png(server.input_dir() + u"/in.png"_s);
    const ComfyUIClient client(server.url());

    Received received;
    // The listener uses the client's own id, which ties the socket to the prompts this client
    // submits.
    ComfyUIProgressListener listener(client.base_url(), client.client_id(), received.options());
    // Connect before submitting: steps sent while no socket is open would be missing from the
    // exact counts below. The assertion ends the test here if the connection fails.
    ASSERT_TRUE(listener.wait_connected(5s));
    const QString id = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    const auto start = std::chrono::steady_clock::now();
    client.wait_for_history(id, 30, nullptr, {}, listener.watch(id));
    // The socket's end of the prompt cuts the 3-second poll short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // Four configured steps give four progress events for this prompt. The previews are counted
    // without a prompt id.
    EXPECT_EQ(received.count(ComfyUIEvent::Kind::Progress, id), 4);
    EXPECT_EQ(received.count(ComfyUIEvent::Kind::Preview), 4);
    EXPECT_GE(received.count(ComfyUIEvent::Kind::Success, id), 1);
    EXPECT_TRUE(received.log_lines().isEmpty());

    // Changes the running server, so the failing prompt uses the connection that is already open.
    server.configure({{"render", "error"}, {"render_seconds", 0.2}});
    const QString failing = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    // The watch is kept in a variable because its failure text is read both before the wait and
    // after it.
    HistoryWatch watch = listener.watch(failing);
    // The history would say the same; the socket's word is taken before the next poll.
    ASSERT_TRUE(eventually([&] { return !watch.failure().isEmpty(); }));
    EXPECT_EQ(watch.failure(), u"ComfyUI reported a render error: node 50 (WanImageToVideo): torch.OutOfMemoryError: "
                               u"Allocation on device failed (simulated)."_s);
    try {
        // The failure is already known when the wait begins. It must throw with the watch's own
        // text, so the user reads the same sentence whichever way the error was found.
        client.wait_for_history(failing, 30, nullptr, {}, watch);
        ADD_FAILURE() << "no error";
    } catch (const ComfyUIError &e) {
        EXPECT_EQ(e.message(), watch.failure());
    }
}

// With refuse no connection comes about; with drop it does and is then cut. In both modes the
// renders must finish by polling.
TEST(ComfyUIProgressListener, AnUnusableSocketIsLoggedOnceAndRetried)
{
    ensure_application_object();
    for (const QString &mode : {u"refuse"_s, u"drop"_s}) {
        SCOPED_TRACE(u8(mode));
        FakeComfyUIOptions options;
        options.real_video = false;
        options.render_seconds = 0.4;
        options.ws = mode;
        FakeComfyUI server(options);
        write_png(server.input_dir() + u"/in.png"_s);
        const ComfyUIClient client(server.url(), {.poll_interval = 50ms});
        Received received;
        ComfyUIProgressListener listener(client.base_url(), client.client_id(), received.options());
        EXPECT_EQ(listener.wait_connected(5s), mode != u"refuse"_s);
        // The second render meets the same trouble again, which is what shows that the log line is
        // not repeated.
        for (int i = 0; i < 2; ++i) {
            const QString id = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
            const ordered_json entry = client.wait_for_history(id, 30, nullptr, {}, listener.watch(id));
            EXPECT_EQ(output_files_from_history(entry, server.output_dir()).size(), 1);
        }
        const QStringList log = received.log_lines();
        ASSERT_EQ(log.size(), 1) << u8(log.join(u'\n'));
        // The wording depends on whether a connection ever stood: "not available" if none did,
        // "Lost" if one was cut.
        EXPECT_TRUE(log[0].startsWith(mode == u"refuse"_s ? u"Live progress from ComfyUI is not available"_s
                                                          : u"Lost the live progress connection to ComfyUI"_s))
            << u8(log[0]);
        if (mode == u"drop"_s) {
            // Reconnected quietly after each cut: both renders reported steps before their drop.
            EXPECT_GE(received.count(ComfyUIEvent::Kind::Progress), 2);
            // The last cut may have just happened, so the test allows time for the next attempt
            // instead of checking once.
            EXPECT_TRUE(eventually([&] { return listener.connected(); }));
        }
    }
}

TEST(ComfyUIProgressListener, WithoutItsModuleRendersAreFollowedByPolling)
{
    ensure_application_object();
    FakeComfyUIOptions options;
    options.real_video = false;
    options.render_seconds = 0.2;
    FakeComfyUI server(options);
    write_png(server.input_dir() + u"/in.png"_s);
    // The usual module path is worked out first, because the setting outlasts the listener and has
    // to be put back further down.
    const QString module = QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() + u"/quorrin_progress_socket"_s;
    set_progress_socket_module_path(server.root() + u"/no such module"_s);
    const ComfyUIClient client(server.url(), {.poll_interval = 50ms});
    {
        Received received;
        ComfyUIProgressListener listener(client.base_url(), client.client_id(), received.options());
        EXPECT_FALSE(listener.wait_connected(5s));
        const QString id = client.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
        const ordered_json entry = client.wait_for_history(id, 30, nullptr, {}, listener.watch(id));
        EXPECT_EQ(output_files_from_history(entry, server.output_dir()).size(), 1);
        // Compares the whole list, so it checks the wording and also that nothing else was logged.
        EXPECT_EQ(received.log_lines(), QStringList{u"Live progress from ComfyUI is not available (the progress module "
                                                    u"could not be loaded); the render is followed by polling."_s});
    }
    // The first listener is gone by now. A new one must load the module from the restored path, so
    // an earlier failed load may not be remembered.
    set_progress_socket_module_path(module);
    Received received;
    ComfyUIProgressListener listener(client.base_url(), client.client_id(), received.options());
    EXPECT_TRUE(listener.wait_connected(5s));
}

TEST(ComfyUIClientWithdraw, OnlyTheGivenPromptIsInterruptedOrDeleted)
{
    FakeComfyUIOptions options;
    options.real_video = false;
    // Renders that do not finish keep the queue still: the first prompt stays running and the
    // other two wait until something is withdrawn.
    options.render = u"never"_s;
    FakeComfyUI server(options);
    write_png(server.input_dir() + u"/in.png"_s);
    const ComfyUIClient mine(server.url());
    const ComfyUIClient other(server.url());
    // The order of submission fixes the roles: the first prompt runs, the other client's is next,
    // and this client's second waits last.
    const QString running = mine.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    const QString theirs = other.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    const QString queued = mine.submit_prompt(api_workflow(u"in.png"_s, 64, 48, 3, 8));
    // The running prompt counts as remaining too, hence 3 and not 2. Waiting for it makes sure
    // that all are in place before any is withdrawn.
    ASSERT_TRUE(eventually([&] { return mine.status().queue_remaining == 3; }));

    // The answer tells which way was taken: a waiting prompt is deleted from the queue, a running
    // one is interrupted.
    EXPECT_EQ(mine.withdraw_prompt(queued), u"deleted"_s);
    EXPECT_EQ(mine.withdraw_prompt(running), u"interrupted"_s);
    // The interrupted prompt reaches the history a little later, so this waits. The deleted one
    // leaves no entry there, which is why the count is 1.
    EXPECT_TRUE(eventually([&] { return server.state()["history_ids"].size() == 1; }));
    const ordered_json state = server.state();
    EXPECT_EQ(state["deleted"], ordered_json::array({u8(queued)}));
    // The interrupt has to carry the prompt id. An interrupt without one would hit whatever is
    // running, possibly the other client's prompt.
    EXPECT_EQ(state["interrupts"][0]["prompt_id"], u8(running));
    EXPECT_EQ(state["interrupts"][0]["interrupted"], true);
    // The running prompt ended as interrupted, rendering nothing; the other client's prompt runs now.
    const ordered_json history = mine.get_json(u"/history/"_s + running);
    EXPECT_EQ(history[u8(running)]["status"]["status_str"], "error");
    EXPECT_EQ(history[u8(running)]["outputs"], ordered_json::object());
    EXPECT_EQ(mine.withdraw_prompt(running), QString()); // no longer on the server
    const ordered_json queue = mine.get_json(u"/queue"_s);
    // Asserted, not just expected, because the next line indexes the first entry. Element 1 of a
    // queue entry is the prompt id.
    ASSERT_EQ(queue["queue_running"].size(), 1);
    EXPECT_EQ(queue["queue_running"][0][1], u8(theirs));
}
