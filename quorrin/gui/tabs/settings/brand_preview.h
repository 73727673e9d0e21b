#pragma once

#include <QImage>
#include <QWidget>

namespace quorrin {

class LatestOnlyJob;

// A fixed 600 x 400 picture of a brand kit: the logo centred, the watermark at the bottom right, on the
// dark intro background (render_brand_preview draws it; this widget only shows it).
class BrandPreview : public QWidget {
    Q_OBJECT
public:
    explicit BrandPreview(QWidget *parent = nullptr);

    // Redraws for the given files; empty or unreadable paths draw nothing. Reading and scaling the
    // images runs in the background (a logo is a large PNG, and the Settings page is the one the
    // window opens on), so picture() shows the new kit a moment later; until then the previous one
    // (a null image before the first). A kit asked for before the preview was first painted is drawn
    // after that paint (at the latest FIRST_RENDER_DELAY_MS later): scaling a large logo fans out over
    // a pool of threads, which the window's first frame should not compete with.
    void show_kit(const QString &logo_path, const QString &watermark_path);
    const QImage &picture() const { return m_picture; }
    // True while a kit's picture is waiting to be drawn or being drawn.
    bool rendering() const;

    static constexpr int FIRST_RENDER_DELAY_MS = 200;
    QString logo_path() const { return m_logo; }
    QString watermark_path() const { return m_watermark; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void start_render();
    void start_pending();

    QImage m_picture;
    bool m_painted = false;
    bool m_pending = false;
    LatestOnlyJob *m_render = nullptr;
    QString m_logo;
    QString m_watermark;
};

} // namespace quorrin
