#pragma once

// The Trim Clip timeline: a track with a green start handle and a purple end handle that choose a
// frame range, and a current frame that the tab's step buttons and the handles move.
//
// Invariants after every operation: minimum <= start < end <= maximum, maximum >= minimum + 1, and
// minimum <= current <= maximum (the current frame may lie outside start..end). The current frame is
// not drawn.

#include <QRect>
#include <QWidget>

namespace quorrin {

class TrimRangeSlider : public QWidget {
    Q_OBJECT
public:
    enum class Handle { None, Start, End };

    explicit TrimRangeSlider(QWidget *parent = nullptr);

    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    int start() const { return m_start; }
    int end() const { return m_end; }
    int current() const { return m_current; }
    // The handle a mouse drag is moving, or None.
    Handle dragging() const { return m_drag; }

    // Stores minimum, raises maximum to at least minimum + 1, then re-applies start and end through
    // setValues.
    void setRange(int minimum, int maximum);
    // Clamps start into minimum..maximum - 1 and end into start + 1..maximum, clamps the current
    // frame into the new range, repaints and emits rangeChanged (not positionChanged).
    void setValues(int start, int end);
    // Clamps value into minimum..maximum, emits positionChanged and repaints.
    void setCurrentValue(int value);

    // Geometry, from the widget's current size.
    // The track: x 10, y height / 2 - 3, width max(1, width - 20), height 6. Its right edge is one
    // pixel short of left + width, so the far right reaches the maximum only for small spans.
    QRect track_rect() const;
    int value_to_x(int value) const;
    // x clamped to the track, scaled into minimum..maximum, rounded half to even.
    int x_to_value(double x) const;
    // A handle drawn at x: 5 px wide, 15 px high, centred on the track.
    QRect handle_rect(int x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void rangeChanged(int start, int end);
    void positionChanged(int current);
    // A mouse drag ended (the button was released). Handlers that save what the drag changed wait for
    // this instead of writing on every move.
    void dragFinished();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Moves the dragged handle to x (the current frame follows it) and reports both signals.
    void move_handle_to(double x);

    int m_minimum = 0;
    int m_maximum = 1;
    int m_start = 0;
    int m_end = 1;
    int m_current = 0;
    Handle m_drag = Handle::None;
};

} // namespace quorrin
