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
    // (a null image before the first).
    void show_kit(const QString &logo_path, const QString &watermark_path);
    const QImage &picture() const { return m_picture; }
    // True while a kit's picture is being drawn.
    bool rendering() const;
    QString logo_path() const { return m_logo; }
    QString watermark_path() const { return m_watermark; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
    LatestOnlyJob *m_render = nullptr;
    QString m_logo;
    QString m_watermark;
};

} // namespace quorrin
