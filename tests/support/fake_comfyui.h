#pragma once

#include "quorrin/engine/core/json_io.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quorrin::test {

// Start-up choices of the ComfyUI stand-in (tests/support/fake_comfyui.py); most of them can also be
// changed while it runs with FakeComfyUI::configure.
struct FakeComfyUIOptions {
    bool accept_editor_form = false; // a stock server refuses editor-form workflows
    // Refuse editor-form documents as a stock server does (400, or 500 when the first member is a number)
    // and validate API-form prompts against the stand-in's /object_info.
    bool stock = false;
    QString render = QStringLiteral("ok"); // "ok", "error" (execution_error) or "never" (stays running)
    double render_seconds = 0;
    bool real_video = true; // false: placeholder files instead of ffmpeg renders
    int busy_polls = 0;     // someone else's job shows in the queue for this many queue answers
    double busy_seconds = 0;
    QString refuse_until; // the port refuses connections until this file exists
    QStringList faults;   // "history=drop:2", "queue=500", "upload=slow:1:2.5", ...
    QString root;         // folder acting as the ComfyUI installation; empty: a temporary one
    QString output_dir;   // where renders are written; empty: <root>/output (servers may share one)
    double drop_rate = 0; // share of API answers lost (reset before or closed after handling)
    int seed = 1;         // of the generator that picks the lost answers
    // Save nodes take the next free number when the render starts and write it when it ends, as stock
    // servers do, so servers sharing an output folder and rendering together write the same file.
    bool unclaimed_names = false;
    QString fixed_prefix;              // save nodes ignore the workflow's filename_prefix and use this one
    int steps = 4;                     // sampler steps reported over the progress socket
    bool previews = false;             // a PNG preview (colour preview_color) after every step
    QString ws = QStringLiteral("ok"); // progress socket: "ok", "drop" (cut mid-render), "refuse", "silent"
};

// The stand-in server as a child process on 127.0.0.1, on a port chosen at start. The process ends with
// the object (and by itself when the test program dies, since it watches its standard input).
class FakeComfyUI {
public:
    explicit FakeComfyUI(const FakeComfyUIOptions &options = {});
    ~FakeComfyUI();
    FakeComfyUI(const FakeComfyUI &) = delete;
    FakeComfyUI &operator=(const FakeComfyUI &) = delete;

    int port() const { return m_port; }
    QString url() const;
    QString root() const { return m_root; }
    QString input_dir() const { return m_root + QStringLiteral("/input"); }
    QString output_dir() const { return m_root + QStringLiteral("/output"); }
    // The server's standard error (Python errors; request lines too when started with --verbose).
    QString log_path() const { return m_root + QStringLiteral("/fake_comfyui.log"); }

    // POST /fake/config; returns the settings now in force.
    ordered_json configure(const ordered_json &changes) const;
    // GET /fake/state: "requests" ("GET /queue", ...), "uploads", "prompts", "history_ids", ...
    ordered_json state() const;
    // The API requests seen so far (control requests left out).
    QStringList requests() const;

    // Ends the server now; further calls do nothing.
    void stop();
    // Ends it as a crash does (SIGKILL): open connections and running jobs vanish without an answer.
    void kill();

    static QString script_path();
    static QString python();

private:
    std::unique_ptr<QTemporaryDir> m_temp_root;
    QString m_root;
    QProcess m_process;
    int m_port = 0;
};

// Creates a QCoreApplication on the calling (main) thread unless one exists: the progress socket runs
// only with an application object, which engine test programs do not have otherwise. It lives until the
// program ends.
void ensure_application_object();

// An API-form workflow the stand-in renders: LoadImage(image) -> WanImageToVideo(width, height, length)
// -> CreateVideo(fps) -> SaveVideo("video/ComfyUI").
ordered_json api_workflow(const QString &image, int width, int height, int length, int fps);

} // namespace quorrin::test
