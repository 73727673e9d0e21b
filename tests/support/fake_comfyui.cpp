/*
 * Runs a Python script as a child process that answers like a ComfyUI server, and builds a prompt
 * to send to it. The constructor turns the options into arguments, starts the script and blocks
 * until its first output line gives the port. url() is built from that port, and configure(),
 * state() and requests() reach the server through it over HTTP. Its lifetime is handled through
 * the process instead: stop() closes its input before resorting to signals, and kill() goes
 * straight to the hard end.
 */
#include "support/fake_comfyui.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/core/text.h"
#include "support/test_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <chrono>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace quorrin::test {

QString FakeComfyUI::script_path()
{
    return QStringLiteral(QRN_SOURCE_DIR) + u"/tests/support/fake_comfyui.py"_s;
}

QString FakeComfyUI::python()
{
    // The system interpreter starts fastest; any python3 on the search path will do otherwise.
    if (QFileInfo(u"/usr/bin/python3"_s).isExecutable())
        return u"/usr/bin/python3"_s;
    // With no python3 on the search path the bare name is returned, so the failure surfaces in the
    // constructor as a process that could not start.
    const QString found = QStandardPaths::findExecutable(u"python3"_s);
    return found.isEmpty() ? u"python3"_s : found;
}

FakeComfyUI::FakeComfyUI(const FakeComfyUIOptions &options)
{
    // Progress listeners in a test program find the socket module where the build put it, beside the
    // application, not beside the test program.
    set_progress_socket_module_path(QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() +
                                    u"/quorrin_progress_socket"_s);
    if (options.root.isEmpty()) {
        // Owned by the object, so the folder outlives the server: the destructor body stops the
        // process before the members, and the folder with them, are destroyed.
        m_temp_root = std::make_unique<QTemporaryDir>();
        if (!m_temp_root->isValid())
            throw std::runtime_error("could not create a folder for the ComfyUI stand-in");
        m_root = m_temp_root->path();
    } else {
        m_root = options.root;
        QDir().mkpath(m_root);
    }

    // Port 0 leaves the number open until start-up, so servers running side by side do not compete
    // for one; the port really taken is read back below.
    QStringList args{script_path(),
                     u"--port"_s,
                     u"0"_s,
                     u"--root"_s,
                     m_root,
                     u"--max-lifetime"_s,
                     u"600"_s,
                     u"--exit-on-stdin-eof"_s,
                     u"--render"_s,
                     options.render,
                     u"--render-seconds"_s,
                     QString::number(options.render_seconds),
                     u"--video"_s,
                     options.real_video ? u"ffmpeg"_s : u"placeholder"_s};
    if (options.accept_editor_form)
        args << u"--accept-editor-form"_s;
    if (options.stock)
        args << u"--stock"_s;
    if (options.busy_polls > 0)
        args << u"--busy-polls"_s << QString::number(options.busy_polls);
    if (options.busy_seconds > 0)
        args << u"--busy-seconds"_s << QString::number(options.busy_seconds);
    if (!options.refuse_until.isEmpty())
        args << u"--refuse-until"_s << options.refuse_until;
    if (!options.output_dir.isEmpty())
        args << u"--output-dir"_s << options.output_dir;
    // The seed is passed only along with a positive drop rate; without one, setting it changes
    // nothing.
    if (options.drop_rate > 0)
        args << u"--drop-rate"_s << QString::number(options.drop_rate) << u"--seed"_s << QString::number(options.seed);
    if (options.unclaimed_names)
        args << u"--unclaimed-names"_s;
    if (!options.fixed_prefix.isEmpty())
        args << u"--fixed-prefix"_s << options.fixed_prefix;
    args << u"--steps"_s << QString::number(options.steps) << u"--ws"_s << options.ws;
    if (options.previews)
        args << u"--previews"_s;
    // Every entry gets a flag of its own: "queue=500" and "upload=slow:1:2.5" become --fault
    // queue=500 --fault upload=slow:1:2.5.
    for (const QString &fault : options.faults)
        args << u"--fault"_s << fault;

    m_process.setProgram(python());
    m_process.setArguments(args);
    // Nobody drains the error pipe while a test runs; a file cannot fill up and block the server.
    m_process.setStandardErrorFile(log_path());
    m_process.start();
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("could not start the ComfyUI stand-in: " + u8(m_process.errorString()));

    // First line: "port=<n> url=... root=...".
    QByteArray first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for a whole line, since a read may deliver only part of one. The 100 ms slices let the
    // loop notice a process that died early instead of sitting out the 20 seconds.
    while (!m_process.canReadLine() && std::chrono::steady_clock::now() < deadline &&
           m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(100);
    if (m_process.canReadLine())
        first = m_process.readLine();
    // "port=8123 url=..." captures "8123". After a time-out or an early exit the line is empty and
    // does not match, so both end in the error below.
    const QRegularExpressionMatch match = QRegularExpression(u"^port=(\\d+)"_s).match(QString::fromUtf8(first));
    if (!match.hasMatch()) {
        // A constructor that throws gets no destructor call, so the process is ended here. The log
        // is read before the throw because unwinding removes a temporary root and the log in it.
        stop();
        QFile log(log_path());
        const QByteArray errors = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        throw std::runtime_error("the ComfyUI stand-in did not report its port: " + first.toStdString() +
                                 errors.toStdString());
    }
    m_port = match.captured(1).toInt();
}

FakeComfyUI::~FakeComfyUI()
{
    stop();
}

QString FakeComfyUI::url() const
{
    return u"http://127.0.0.1:%1"_s.arg(m_port);
}

// Escalates from closing the input to terminate() to kill(), waiting up to 3 seconds after each,
// so a hung server holds up a test for about 9 seconds at most.
void FakeComfyUI::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel(); // the stand-in ends when its input closes
    if (m_process.waitForFinished(3000))
        return;
    m_process.terminate();
    if (m_process.waitForFinished(3000))
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

// Waits for the process to be gone before returning. m_port is kept, so url() still gives the old
// address and a test can check how a client copes with a dead server.
void FakeComfyUI::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

ordered_json FakeComfyUI::configure(const ordered_json &changes) const
{
    return ComfyUIClient(url()).post_json(u"/fake/config"_s, changes);
}

ordered_json FakeComfyUI::state() const
{
    return ComfyUIClient(url()).get_json(u"/fake/state"_s);
}

QStringList FakeComfyUI::requests() const
{
    QStringList out;
    // Kept in a named variable because the loop refers into it; ranging over state()["requests"]
    // directly could leave a reference into a destroyed temporary.
    const ordered_json current = state();
    for (const ordered_json &line : current["requests"]) {
        const QString text = qs(line.get<std::string>());
        // The leading space ties the match to the start of the path: "GET /fake/state" is dropped,
        // "GET /queue" stays.
        if (!text.contains(u" /fake/"_s))
            out << text;
    }
    return out;
}

void ensure_application_object()
{
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps referring to argc and argv for as long as it exists, so they are
    // static rather than locals of this call.
    static int argc = 1;
    static char name[] = "quorrin-test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    Q_UNUSED(app);
}

ordered_json api_workflow(const QString &image, int width, int height, int length, int fps)
{
    // A link is [node id, output index]: ["52", 0] feeds the first output of LoadImage into
    // start_image. The empty image name and the zero sizes and rate are placeholders filled in
    // below.
    ordered_json workflow = ordered_json::parse(R"({
      "52": {"class_type": "LoadImage", "inputs": {"image": "", "upload": "image"}},
      "50": {"class_type": "WanImageToVideo",
             "inputs": {"width": 0, "height": 0, "length": 0, "batch_size": 1,
                        "positive": ["6", 0], "negative": ["7", 0], "vae": ["39", 0], "start_image": ["52", 0]}},
      "57": {"class_type": "CreateVideo", "inputs": {"fps": 0, "images": ["8", 0]}},
      "58": {"class_type": "SaveVideo",
             "inputs": {"filename_prefix": "video/ComfyUI", "format": "auto", "codec": "auto", "video": ["57", 0]}}
    })");
    // These ids must match the text above: operator[] adds a missing member without complaint, so
    // a mistyped id would create a new node and leave the placeholder in place.
    workflow["52"]["inputs"]["image"] = u8(image);
    workflow["50"]["inputs"]["width"] = width;
    workflow["50"]["inputs"]["height"] = height;
    workflow["50"]["inputs"]["length"] = length;
    workflow["57"]["inputs"]["fps"] = fps;
    return workflow;
}

} // namespace quorrin::test
