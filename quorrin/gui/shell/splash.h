#pragma once

#include <QPixmap>
#include <QWidget>

namespace quorrin {

// The in-app splash shown over the whole main window for two seconds when no launcher shows its own
// (the window ends it earlier at the first click or key press).
// It lets mouse events through to the window beneath. The image is read once; without it the
// overlay paints the application name instead.
class SplashOverlay : public QWidget {
    Q_OBJECT
public:
    explicit SplashOverlay(const QString &image_path, QWidget *parent = nullptr);

    bool has_image() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_image;
    // m_image scaled to cover m_scaled_for, kept while the size does not change.
    QPixmap m_scaled;
    QSize m_scaled_for;
};

} // namespace quorrin
