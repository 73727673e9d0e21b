#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace quorrin {

// A custom-painted picture view: the picture fitted to the widget, then zoomed (mouse wheel, 0.2 to
// 3.0 by a factor of 1.15 per step, about the centre) and panned (left drag); or a centred text when
// there is no picture. While busy it dims the picture and turns a spinner of twelve dots.
//
// The fitted copy is kept until the picture or the widget size changes, so zooming, panning and the
// spinner repaint without touching the full-size picture again. A caller that already has a copy
// fitted to the widget (made away from the GUI thread) can hand it over with the picture.
class ZoomImagePreview : public QWidget {
    Q_OBJECT
public:
    static constexpr double ZOOM_STEP = 1.15;
    static constexpr double MIN_ZOOM = 0.2;
    static constexpr double MAX_ZOOM = 3.0;
    static constexpr int SPINNER_INTERVAL_MS = 80;

    explicit ZoomImagePreview(QWidget *parent = nullptr);

    // Shows image. reset_view puts the zoom back to 1.0 and the pan offset to (0, 0); otherwise the
    // user's view is kept. fitted, when given, is image already scaled to fit_size(image, size()).
    void set_image(const QImage &image, bool reset_view, const QImage &fitted = {});
    // Drops the picture and shows text instead.
    void set_text(const QString &text);
    void set_busy(bool busy);

    bool has_image() const { return !m_image.isNull(); }
    const QImage &image() const { return m_image; }
    QString text() const { return m_text; }
    bool busy() const { return m_busy; }
    double zoom() const { return m_zoom; }
    QPoint offset() const { return m_offset; }
    int spinner_angle() const { return m_angle; }
    bool spinner_running() const { return m_spinner.isActive(); }
    // Where the picture is drawn now, in widget coordinates (empty without a picture).
    QRect picture_rect() const;

    // The size of image scaled to fit inside area with its aspect ratio kept.
    static QSize fit_size(const QSize &image, const QSize &area);
    // image scaled to fit_size(image, area) with smooth filtering, in the format painted fastest (null
    // when either size is empty). Safe on any thread: callers make it next to a slow render or decode.
    static QImage fit_picture(const QImage &image, const QSize &area);

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    const QImage &fitted();

    QImage m_image;
    QImage m_fitted;
    QString m_text;
    double m_zoom = 1.0;
    QPoint m_offset;
    bool m_panning = false;
    QPoint m_press_pos;
    QPoint m_press_offset;
    bool m_busy = false;
    int m_angle = 0;
    QTimer m_spinner;
};

} // namespace quorrin
