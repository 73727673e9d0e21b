#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <future>

namespace quorrin {

// The in-app splash shown over the whole main window for two seconds when no launcher shows its own
// (the window ends it earlier at the first click or key press).
// It lets mouse events through to the window beneath. The image is read once, and scaled to cover
// the parent's size, on a thread of its own from construction on (a full-screen PNG takes longer to
// decode than the window takes to build); until it is there the overlay paints its dark ground, and
// has_image() waits for it. Without an image the overlay paints the application name instead.
class SplashOverlay : public QWidget {
    Q_OBJECT
public:
    explicit SplashOverlay(const QString &image_path, QWidget *parent = nullptr);
    ~SplashOverlay() override;

    bool has_image() const { return !image().isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The image, once read (waits for the reading thread the first time).
    const QImage &image() const;

    struct Read {
        QImage image;
        QImage scaled; // covering the size the parent had at construction, when it had one
    };
    mutable std::future<Read> m_reading;
    mutable QImage m_image;
    mutable QImage m_prescaled;
    // m_image scaled to cover m_scaled_for, kept while the size does not change.
    QPixmap m_scaled;
    QSize m_scaled_for;
};

} // namespace quorrin
