/*
 * Tests the HTTP client end to end against a small Python server that runs as a child process on
 * the loopback address. LoopbackServer writes the script to a temporary folder, starts it and
 * learns its ports from the first line it prints; the tests then build their URLs from that
 * object, which must outlive the requests. Most pages echo the request as JSON, so assertions see
 * what really arrived. Calls that should fail go through failure_of, which turns the exception
 * into a plain record.
 */
#include "quorrin/engine/core/http.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"

#include "support/fake_comfyui.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace Qt::StringLiterals;

// Failure output shows texts as text.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
using namespace std::chrono_literals;

namespace {

// A loopback server for the transport alone, on 127.0.0.1 only:
//   /echo...          the request as JSON: method, path, headers (lower-case names), body (base64)
//   /slow/<s>/...     sleeps <s> seconds first, then echoes
//   /status/<code>    answers <code> with the text "status body" (a 3xx points back to /echo)
//   /text, /empty     a page that is not JSON; an empty 200 answer
//   /seen             how many other requests arrived so far
// It also holds a port that is bound but never listens, so connections to it are refused. With
// "--tls CERT KEY" it speaks HTTPS. It ends when its standard input closes.
constexpr auto SERVER_SCRIPT = R"PY(
import base64, http.server, json, os, socket, ssl, sys, threading, time

seen = 0
seen_lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        global seen
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = self.path.strip("/").split("/")
        if parts[0] == "seen":
            with seen_lock:
                return self.send(200, json.dumps({"requests": seen}).encode())
        with seen_lock:
            seen += 1
        if parts[0] == "slow":
            time.sleep(float(parts[1]))
        if parts[0] == "status":
            return self.send(int(parts[1]), b"status body", "text/plain", [("Location", "/echo")])
        if parts[0] == "text":
            return self.send(200, b"<html><body>\n  not json\n</body></html>", "text/html")
        if parts[0] == "empty":
            return self.send(200, b"")
        echo = {"method": self.command, "path": self.path,
                "headers": {name.lower(): value for name, value in self.headers.items()},
                "body": base64.b64encode(body).decode("ascii")}
        self.send(200, json.dumps(echo).encode())

    do_GET = do_POST = answer

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 4 and sys.argv[1] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
refuser = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
refuser.bind(("127.0.0.1", 0))

def end_with_input():
    sys.stdin.buffer.read()
    os._exit(0)

threading.Thread(target=end_with_input, daemon=True).start()
print("port=%d refused=%d" % (server.server_address[1], refuser.getsockname()[1]), flush=True)
server.serve_forever()
)PY";

class LoopbackServer {
public:
    // Blocks until the server has printed its ports, so a constructed object is ready for
    // requests. Every problem on the way is thrown, which fails the test at once instead of
    // leaving it to puzzling connection errors later.
    explicit LoopbackServer(const QStringList &extra_arguments = {})
    {
        if (!m_dir.isValid())
            throw std::runtime_error("no temporary folder for the loopback server");
        const QString script = m_dir.filePath(u"server.py"_s);
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly) || file.write(SERVER_SCRIPT) < 0)
            throw std::runtime_error("could not write the loopback server");
        // Closing flushes the script to disk before the interpreter opens it.
        file.close();

        m_process.setProgram(test::FakeComfyUI::python());
        m_process.setArguments(QStringList{script} + extra_arguments);
        // Error output goes to a file, so a Python traceback can neither fill an unread pipe nor
        // mix with the port line.
        m_process.setStandardErrorFile(m_dir.filePath(u"server.log"_s));
        m_process.start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits for a complete line, since a partial one could cut a port number short. The state
        // check ends the wait early when Python cannot start or exits, instead of using up the 20
        // seconds.
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning &&
               std::chrono::steady_clock::now() < deadline)
            m_process.waitForReadyRead(100);
        // If no line came, this is empty, the pattern does not match and the constructor throws.
        const QString first = QString::fromUtf8(m_process.readLine());
        const QRegularExpressionMatch match = QRegularExpression(u"^port=(\\d+) refused=(\\d+)"_s).match(first);
        if (!match.hasMatch())
            throw std::runtime_error("the loopback server did not start: " + u8(first));
        // The system picks both ports, because the script binds to port 0, so servers running side
        // by side do not collide.
        m_port = match.captured(1).toInt();
        m_refused_port = match.captured(2).toInt();
    }

    ~LoopbackServer()
    {
        // The script has a thread that reads its standard input to the end and then exits the
        // process, so closing the channel is the normal way to stop it. Killing is kept for a
        // server that has not ended after three seconds.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // The path has to begin with a slash. The https scheme only works on a server that was started
    // with the --tls arguments.
    QString url(const QString &path, const QString &scheme = u"http"_s) const
    {
        // All three values are filled in by one call, which replaces the markers in a single pass,
        // so a percent sign followed by a digit in the path is not mistaken for a marker.
        return u"%1://127.0.0.1:%2%3"_s.arg(scheme, QString::number(m_port), path);
    }
    // Connections here are refused only while the server process lives, since it is the one that
    // keeps the port bound.
    int refused_port() const { return m_refused_port; }
    QString folder() const { return m_dir.path(); }

private:
    // Declared before the process so that it is destroyed after it: the folder holds the running
    // script and its log.
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    int m_refused_port = 0;
};

// The failure's message, which must be one non-empty line, and its type.
struct Failure {
    QString message;
    bool transport = false;
    bool cancelled = false;
    // Stays -1 when nothing was thrown. A caught failure that did not come from an HTTP status
    // reports 0.
    long http_status = -1;
};

// Runs the call and records how it failed. Exceptions of other types are not caught here and fail
// the test themselves.
template <typename F> Failure failure_of(F &&call)
{
    Failure f;
    try {
        call();
        // Not left empty, so a call that unexpectedly succeeds shows up as this text in the
        // caller's comparison.
        f.message = u"(no failure)"_s;
    } catch (const HttpCancelled &e) {
        f = {e.message(), true, true, e.http_status()};
    } catch (const HttpTransportError &e) {
        f = {e.message(), true, false, e.http_status()};
    }
    EXPECT_FALSE(f.message.isEmpty());
    EXPECT_FALSE(f.message.contains(u'\n') || f.message.contains(u'\r')) << f.message.toStdString();
    return f;
}

// The server sends the body as base64 because a JSON string cannot carry arbitrary bytes. This
// gives back the original bytes.
QByteArray echoed_body(const ordered_json &echo)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(echo["body"].get<std::string>()));
}

} // namespace

TEST(Http, GetWithJsonAnswer)
{
    LoopbackServer server;

    // The very first requests of the process come from several threads at once.
    std::vector<ordered_json> answers(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that already has its final size, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = http_get_json(server.url(u"/echo/%1?x=%1"_s.arg(i))); });
    // The answers may be read only after every thread has been joined.
    for (std::thread &thread : threads)
        thread.join();
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["method"], "GET");
        // One arg() call fills both places of the same marker, so i = 2 requests /echo/2?x=2.
        // Distinct paths show that no thread got another's answer.
        EXPECT_EQ(answers[i]["path"], u8(u"/echo/%1?x=%1"_s.arg(i)));
        EXPECT_EQ(answers[i]["headers"]["user-agent"], default_user_agent().toStdString());
        EXPECT_EQ(answers[i]["body"], "");
    }
    EXPECT_TRUE(default_user_agent().startsWith("Quorrin/"));

    // Extra headers are passed as whole "Name: value" lines. The server lower-cases the names in
    // its echo, hence x-probe below.
    const HttpResponse plain =
        http_get(server.url(u"/echo"_s), {.user_agent = "Probe/2.0", .headers = {"X-Probe: yes"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.reason, "OK");
    EXPECT_FALSE(plain.is_error_status());
    const ordered_json echo = plain.json();
    EXPECT_EQ(echo["headers"]["user-agent"], "Probe/2.0");
    EXPECT_EQ(echo["headers"]["x-probe"], "yes");

    // A successful answer without a body counts as an empty object, not as invalid JSON.
    EXPECT_EQ(http_get_json(server.url(u"/empty"_s)), ordered_json::object());
    const Failure not_json = failure_of([&] { http_get_json(server.url(u"/text"_s)); });
    // The page spreads over three lines. Its line breaks and indentation are folded into single
    // spaces to keep the message on one line.
    EXPECT_EQ(not_json.message, u"The answer is not valid JSON: <html><body> not json </body></html>"_s);
    // The server did answer 200, but the failure is about the content, so no status is reported.
    EXPECT_EQ(not_json.http_status, 0);
}

TEST(Http, ErrorStatusesAreAnswers)
{
    LoopbackServer server;
    const struct {
        long status;
        const char *reason;
        const char *json_failure; // what http_get_json makes of it
    } cases[] = {
        {404, "Not Found", "HTTP Error 404: Not Found"},
        {500, "Internal Server Error", "HTTP Error 500: Internal Server Error"},
        // Redirects are not followed: a 3xx is not the answer asked for, whatever its body.
        {302, "Found", "HTTP Error 302: Found"},
        {301, "Moved Permanently", "HTTP Error 301: Moved Permanently"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        const QString url = server.url(u"/status/%1"_s.arg(c.status));
        // http_get returns any status as an ordinary answer, and only http_get_json turns it into
        // an exception. Callers of the first have to check is_error_status() themselves.
        const HttpResponse answer = http_get(url);
        // The Location header leads to /echo, which answers 200, so a redirect that was followed
        // would be noticed here.
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, "status body");
        // This holds for the 301 and 302 rows too: a redirect counts as an error status.
        EXPECT_TRUE(answer.is_error_status());
        const Failure f = failure_of([&] { http_get_json(url); });
        EXPECT_EQ(f.message, QString::fromUtf8(c.json_failure));
        EXPECT_EQ(f.http_status, c.status);
    }
}

TEST(Http, PostBodiesArriveIntact)
{
    LoopbackServer server;

    // Every byte value, and enough of them to need several writes.
    QByteArray bytes;
    // The very first byte is zero, so a body treated as a C string would arrive empty.
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    // 4096 numbers of at most 16 hex digits add up to roughly 64 KiB.
    for (int i = 0; i < 4096; ++i)
        bytes.append(QByteArray::number(QRandomGenerator::global()->generate64(), 16));
    const ordered_json raw = http_post(server.url(u"/echo"_s), "application/octet-stream", bytes).json();
    EXPECT_EQ(raw["method"], "POST");
    EXPECT_EQ(raw["headers"]["content-type"], "application/octet-stream");
    EXPECT_FALSE(raw["headers"].contains("expect")); // sent at once, no "100 Continue" round trip
    EXPECT_EQ(echoed_body(raw), bytes);

    // JSON goes compact and ASCII-only; the server reads back the same document.
    ordered_json payload = ordered_json::object();
    payload["text"] = "Gr\u00fc\u00dfe \"quoted\"\n\U0001F600";
    payload["list"] = ordered_json::array({1, 2.5, nullptr, true});
    const ordered_json json_echo = http_post_json(server.url(u"/echo"_s), payload).json();
    EXPECT_EQ(json_echo["headers"]["content-type"], "application/json");
    const QByteArray sent = echoed_body(json_echo);
    EXPECT_EQ(sent, json_request_body(payload));
    // The comparison above would also hold if the helper were wrong, so the exact bytes are fixed
    // here: no spaces, members in insertion order, and the emoji as a surrogate pair. In this raw
    // literal the backslashes are real characters of the body.
    EXPECT_EQ(sent, R"({"text":"Gr\u00fc\u00dfe \"quoted\"\n\ud83d\ude00","list":[1,2.5,null,true]})");

    const QByteArray boundary = "----probe";
    // The same boundary must go into the body and the content type, or a receiver could not find
    // the parts. The file part carries all 256 byte values.
    const QByteArray form = multipart_form_body(
        boundary, {{.name = "kind", .value = "input"}, {.name = "file", .value = bytes, .file_name = u"a.bin"_s}});
    const ordered_json form_echo = http_post(server.url(u"/echo"_s), multipart_content_type(boundary), form).json();
    EXPECT_EQ(form_echo["headers"]["content-type"], "multipart/form-data; boundary=----probe");
    EXPECT_EQ(echoed_body(form_echo), form);
}

TEST(Http, TimeLimitAndCancellation)
{
    LoopbackServer server;

    // The limit covers the whole exchange: a server that accepts but does not answer is given up on.
    auto start = std::chrono::steady_clock::now();
    // The page sleeps five seconds before sending anything, so the connection succeeds and only
    // the wait for the answer runs into the limit.
    const Failure late = failure_of([&] { http_get(server.url(u"/slow/5"_s), {.timeout = 300ms}); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(late.transport);
    EXPECT_FALSE(late.cancelled);
    EXPECT_TRUE(late.message.contains(u"timed out"_s, Qt::CaseInsensitive)) << late.message.toStdString();
    // The lower bound leaves 50 ms for coarse timers. The upper one lies below the five seconds a
    // full answer takes, so passing it means the client gave up by itself.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);

    // A stop request ends a request in progress long before its limit.
    CancelFlag cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        cancel.set();
    });
    start = std::chrono::steady_clock::now();
    // Both the 10-second answer and the 30-second limit lie far beyond the 1500 ms allowed below,
    // so only the flag can have ended the request.
    const Failure stopped = failure_of(
        [&] { http_post(server.url(u"/slow/10"_s), "text/plain", "x", {.timeout = 30s, .cancel = &cancel}); });
    took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_EQ(stopped.message, u"HTTP request cancelled."_s);
    EXPECT_LT(took, 1500ms);

    // A flag that is already set sends nothing at all.
    const int seen = http_get_json(server.url(u"/seen"_s))["requests"].get<int>();
    EXPECT_TRUE(failure_of([&] { http_get_json(server.url(u"/echo"_s), {.cancel = &cancel}); }).cancelled);
    EXPECT_EQ(http_get_json(server.url(u"/seen"_s))["requests"].get<int>(), seen);
    // Once cleared, the same flag can serve another request.
    cancel.clear();
    EXPECT_EQ(http_get_json(server.url(u"/echo"_s), {.cancel = &cancel})["method"], "GET");
}

TEST(Http, FailuresWithoutAnAnswer)
{
    LoopbackServer server;
    const QString refused_port = QString::number(server.refused_port());
    const struct {
        QString url;
        // Every text contains an empty string, so the malformed address is checked only for
        // failing with a proper one-line message.
        QString expected_part; // of the message
    } cases[] = {
        {u"http://127.0.0.1:%1/echo"_s.arg(refused_port), refused_port}, // the message names the port
        {u"ftp://127.0.0.1:%1/echo"_s.arg(refused_port), u"ftp"_s},      // only web protocols
        {u"file:///nonexistent/file"_s, u"file"_s},
        {u"http://[::1/"_s, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const Failure f = failure_of([&] { http_get(c.url, {.timeout = 5s}); });
        EXPECT_TRUE(f.transport);
        EXPECT_FALSE(f.cancelled);
        EXPECT_EQ(f.http_status, 0);
        EXPECT_TRUE(f.message.contains(c.expected_part)) << f.message.toStdString();
    }
}

// A certificate that no CA vouches for is refused; there is no switch that would accept it.
TEST(Http, HttpsRefusesAnUntrustedCertificate)
{
    const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl is needed to make a certificate";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath(u"cert.pem"_s);
    const QString key = dir.filePath(u"key.pem"_s);
    QProcess make;
    // Merged so that the failure text below includes what openssl writes to its error output.
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(openssl, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                         u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1,DNS:localhost"_s, u"-keyout"_s,
                         key, u"-out"_s, cert});
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAll().toStdString();

    // The script turns on TLS only for exactly these three arguments, with the certificate before
    // the key.
    LoopbackServer server({u"--tls"_s, cert, key});
    const Failure f = failure_of([&] { http_get(server.url(u"/echo"_s, u"https"_s), {.timeout = 10s}); });
    EXPECT_TRUE(f.transport);
    // Requiring this word keeps a timeout or a refused connection from passing as a rejected
    // certificate.
    EXPECT_TRUE(f.message.contains(u"certificate"_s, Qt::CaseInsensitive)) << f.message.toStdString();
}
