// The module quorrin_openpose_3d: a QWebEngineView behind the PoseEditorView interface. It links Qt
// WebEngine and nothing of the application, and is loaded only when the 3D OpenPose Kit tab is first
// shown.

#include "quorrin/gui/tabs/openpose_3d/pose_editor_view.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <utility>

#if defined(Q_OS_LINUX)
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

const QColor PAGE_BACKGROUND(0x03, 0x05, 0x0a);

// Chromium on Linux will not run its sandbox for root: started as root without the switch, the web
// engine ends the whole process ("Running as root without --no-sandbox is not supported"). Root is
// common in containers, so there the sandbox is turned off with the web engine's documented switch,
// which it reads when it starts (the first profile below), and the log says so. Returns that line,
// or nothing when no change was needed (not root, or the switch was set already).
QString prepare_web_engine()
{
#if defined(Q_OS_LINUX)
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        return u"Running as root: the 3D OpenPose editor's web engine starts without its sandbox."_s;
    }
#endif
    return {};
}

QString termination_reason(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code)
{
    switch (status) {
    case QWebEnginePage::CrashedTerminationStatus:
        return u"its web engine process crashed (exit code %1)"_s.arg(exit_code);
    case QWebEnginePage::KilledTerminationStatus:
        return u"its web engine process was killed"_s;
    case QWebEnginePage::AbnormalTerminationStatus:
    case QWebEnginePage::NormalTerminationStatus:
        break;
    }
    return u"its web engine process ended (exit code %1)"_s.arg(exit_code);
}

class WebPoseEditorView final : public QWebEngineView, public PoseEditorView {
public:
    explicit WebPoseEditorView(QWidget *parent) : QWebEngineView(parent)
    {
        // A private, in-memory profile: the editor keeps no cookies or cache between starts, and its
        // downloads are this view's alone.
        m_profile = new QWebEngineProfile(this);
        auto *page = new QWebEnginePage(m_profile, this);
        page->setBackgroundColor(PAGE_BACKGROUND);
        // The bundled page imports its scripts from files beside it.
        page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
        page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        setPage(page);
        setStyleSheet(u"background-color: #03050a;"_s);
        connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
            if (load_finished)
                load_finished(ok);
        });
        connect(page, &QWebEnginePage::renderProcessTerminated, this,
                [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                    if (auto report = std::exchange(failed, nullptr))
                        report(termination_reason(status, exit_code));
                });
        connect(m_profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest *download) {
            const QString target = download_target ? download_target(download->downloadFileName()) : QString();
            if (target.isEmpty()) {
                download->cancel();
                return;
            }
            const QFileInfo info(target);
            download->setDownloadDirectory(info.absolutePath());
            download->setDownloadFileName(info.fileName());
            download->accept();
        });
    }

    ~WebPoseEditorView() override
    {
        failed = nullptr; // the page's process ends with it: that is no failure
        // The page must go before the profile it uses.
        delete page();
    }

    QWidget *widget() override { return this; }

    void load_file(const QString &path) override { load(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())); }

    void run_script(const QString &script, std::function<void(const QVariant &)> done) override
    {
        QPointer<QWebEngineView> alive(this);
        page()->runJavaScript(script, [alive, done = std::move(done)](const QVariant &result) {
            if (alive && done)
                done(result);
        });
    }

private:
    QWebEngineProfile *m_profile = nullptr;
};

} // namespace

} // namespace quorrin

extern "C" Q_DECL_EXPORT quorrin::PoseEditorView *qrn_create_pose_editor_view(QWidget *parent)
{
    const QString note = quorrin::prepare_web_engine();
    auto *view = new quorrin::WebPoseEditorView(parent);
    view->startup_note = note;
    return view;
}
