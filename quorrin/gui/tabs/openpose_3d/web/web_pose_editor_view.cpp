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

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

const QColor PAGE_BACKGROUND(0x03, 0x05, 0x0a);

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
    return new quorrin::WebPoseEditorView(parent);
}
