#pragma once

#include <QImage>
#include <QWidget>

namespace quorrin {

// A fixed 600 x 400 picture of a brand kit: the logo centred, the watermark at the bottom right, on the
// dark intro background (render_brand_preview draws it; this widget only shows it).
class BrandPreview : public QWidget {
    Q_OBJECT
public:
    explicit BrandPreview(QWidget *parent = nullptr);

    // Redraws for the given files; empty or unreadable paths draw nothing.
    void show_kit(const QString &logo_path, const QString &watermark_path);
    const QImage &picture() const { return m_picture; }
    QString logo_path() const { return m_logo; }
    QString watermark_path() const { return m_watermark; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
    QString m_logo;
    QString m_watermark;
};

} // namespace quorrin
