#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <optional>

namespace quorrin {

// Shows one picture scaled to fit, with a crop rectangle kept in the picture's own pixels. The
// rectangle is moved by dragging inside it and resized by dragging one of its four corner handles;
// a new rectangle is never drawn. Loading never emits a signal.
class CropCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr int HANDLE_SIZE = 10;   // side of a handle square, screen pixels
    static constexpr int MIN_CROP_SIZE = 10; // smallest side a handle drag produces, image pixels

    // In hit-test order.
    enum class Handle { None, TopLeft, TopRight, BottomLeft, BottomRight };
    enum class Hit { Outside, Inside, Handle };

    explicit CropCanvas(QWidget *parent = nullptr);

    // Decodes path for display (first frame, pixels as stored). The rectangle becomes saved_crop, or
    // the whole picture when none is given, clamped to the picture. A file that cannot be decoded
    // leaves no picture ("No image selected") but stays the loaded path.
    void load_image(const QString &path, const std::optional<QRect> &saved_crop = std::nullopt);
    // The whole picture; emits crop_changed and crop_committed. Nothing without a picture.
    void reset_crop();
    // Takes effect with the next drag.
    void set_keep_proportions(bool enabled) { m_keep_proportions = enabled; }
    bool keep_proportions() const { return m_keep_proportions; }

    QString image_path() const { return m_path; }
    bool has_picture() const { return !m_image_size.isEmpty(); }
    QSize image_size() const { return m_image_size; }
    QRect crop_rect() const { return m_crop; }

    // Where the scaled picture sits in the widget.
    QRect display_rect() const;
    // The crop rectangle on screen.
    QRect screen_crop_rect() const;
    Handle handle_at(const QPoint &pos) const;
    bool inside_crop(const QPoint &pos) const;

    // The rectangle forced inside a picture of the given size (1 <= side <= picture side).
    static QRect clamped(const QRect &rect, const QSize &image);
    // The rectangle a handle drag by (dx, dy) image pixels makes of the rectangle at press time,
    // before the final clamping.
    static QRect resized(const QRect &start, Handle handle, int dx, int dy, const QSize &image, bool keep_proportions);

Q_SIGNALS:
    void crop_changed(int x, int y, int width, int height);
    void crop_committed(int x, int y, int width, int height);
    void crop_requested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    enum class Drag { None, Move, Resize };

    void update_cursor(const QPoint &pos);
    void emit_changed();

    QString m_path;
    QPixmap m_pixmap;
    QSize m_image_size;
    QRect m_crop;
    bool m_keep_proportions = true;

    Drag m_drag = Drag::None;
    Handle m_drag_handle = Handle::None;
    QPoint m_press_pos;
    QRect m_press_rect;

    mutable QPixmap m_scaled; // m_pixmap at the last display size
};

} // namespace quorrin
