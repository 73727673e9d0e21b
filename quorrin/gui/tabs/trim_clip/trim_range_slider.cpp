/*
 * Turns mouse presses and drags on a painted track into a frame range and a current frame, and
 * reports both through signals. A press picks a handle, each move maps the pointer to a value
 * through x_to_value and shifts that handle, and the release ends the drag. Changes made by code
 * go through setRange, setValues and setCurrentValue, which clamp against the stored limits.
 * Painting maps values back to pixels with value_to_x.
 */
#include "quorrin/gui/tabs/trim_clip/trim_range_slider.h"

#include "quorrin/engine/core/numbers.h"

#include <QColor>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorrin {

namespace {

constexpr int MIN_HEIGHT = 42;
constexpr int TRACK_MARGIN = 10;
// How far around a handle a press still grabs it.
constexpr int HIT_GROW_X = 5;
constexpr int HIT_GROW_Y = 6;

const QColor BACKGROUND(0x05, 0x07, 0x0d);
const QColor TRACK(0x1a, 0x22, 0x30);
const QColor SELECTION(0x0b, 0x2a, 0x58);
const QColor START_HANDLE(0x39, 0xff, 0x88);
const QColor END_HANDLE(0x7a, 0x4d, 0xff);

} // namespace

TrimRangeSlider::TrimRangeSlider(QWidget *parent) : QWidget(parent)
{
    setMinimumHeight(MIN_HEIGHT);
    setMouseTracking(false);
}

QSize TrimRangeSlider::sizeHint() const
{
    return {400, MIN_HEIGHT};
}

QSize TrimRangeSlider::minimumSizeHint() const
{
    return {2 * TRACK_MARGIN + 1, MIN_HEIGHT};
}

void TrimRangeSlider::setRange(int minimum, int maximum)
{
    // Both limits must be in place before setValues clamps against them. With start 20 and end 80,
    // setRange(0, 50) leaves 20..50, and setRange(0, 0) raises the maximum to 1 and leaves 0..1.
    m_minimum = minimum;
    m_maximum = std::max(minimum + 1, maximum);
    setValues(m_start, m_end);
}

void TrimRangeSlider::setValues(int start, int end)
{
    // Start stops one short of the maximum so that end, computed from it next, has room: in
    // 0..100, setValues(150, 40) gives 99 and 100.
    m_start = std::max(m_minimum, std::min(start, m_maximum - 1));
    m_end = std::max(m_start + 1, std::min(end, m_maximum));
    m_current = std::clamp(m_current, m_start, m_end);
    update();
    Q_EMIT rangeChanged(m_start, m_end);
}

void TrimRangeSlider::setCurrentValue(int value)
{
    m_current = std::clamp(value, m_minimum, m_maximum);
    Q_EMIT positionChanged(m_current);
    update();
}

QRect TrimRangeSlider::track_rect() const
{
    return {TRACK_MARGIN, height() / 2 - 3, std::max(1, width() - 2 * TRACK_MARGIN), 6};
}

int TrimRangeSlider::value_to_x(int value) const
{
    const QRect track = track_rect();
    const double span = std::max(1, m_maximum - m_minimum);
    return int(track.left() + double(value - m_minimum) / span * track.width());
}

int TrimRangeSlider::x_to_value(double x) const
{
    const QRect track = track_rect();
    // In a widget 420 px wide the track covers x 10 to 409, so over 0..2000 a pointer at or beyond
    // the right edge gives 399 / 400 * 2000 = 1995.
    const double clamped = std::clamp(x, double(track.left()), double(track.right()));
    const double ratio = (clamped - track.left()) / std::max(1, track.width());
    return round_half_even_int(m_minimum + ratio * (m_maximum - m_minimum));
}

QRect TrimRangeSlider::handle_rect(int x) const
{
    return {x - 2, height() / 2 - 8, 5, 15};
}

void TrimRangeSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    const QRect track = track_rect();
    painter.fillRect(track, TRACK);
    const int start_x = value_to_x(m_start);
    const int end_x = value_to_x(m_end);
    painter.fillRect(QRect(start_x, track.y(), std::max(1, end_x - start_x), track.height()), SELECTION);
    painter.fillRect(handle_rect(start_x), START_HANDLE);
    // Drawn last, so the end handle covers the start handle where they overlap.
    painter.fillRect(handle_rect(end_x), END_HANDLE);
}

void TrimRangeSlider::mousePressEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    const auto hit_area = [&](int value) {
        return QRectF(handle_rect(value_to_x(value)).adjusted(-HIT_GROW_X, -HIT_GROW_Y, HIT_GROW_X, HIT_GROW_Y));
    };
    // Tested first, so start wins where both hit areas overlap. A hit moves only the current
    // frame; the handle stays put until the pointer moves.
    if (hit_area(m_start).contains(pos)) {
        m_drag = Handle::Start;
        setCurrentValue(m_start);
    } else if (hit_area(m_end).contains(pos)) {
        m_drag = Handle::End;
        setCurrentValue(m_end);
    } else {
        // Elsewhere the nearer handle jumps to the press (the start handle on a tie) and is dragged on.
        const double to_start = std::abs(pos.x() - value_to_x(m_start));
        const double to_end = std::abs(pos.x() - value_to_x(m_end));
        m_drag = to_start <= to_end ? Handle::Start : Handle::End;
        move_handle_to(pos.x());
    }
    event->accept();
}

void TrimRangeSlider::mouseMoveEvent(QMouseEvent *event)
{
    if (m_drag != Handle::None)
        move_handle_to(event->position().x());
    event->accept();
}

void TrimRangeSlider::mouseReleaseEvent(QMouseEvent *event)
{
    const bool was_dragging = m_drag != Handle::None;
    // Cleared before the signal, so a dragFinished handler that asks dragging() gets None.
    m_drag = Handle::None;
    event->accept();
    if (was_dragging)
        Q_EMIT dragFinished();
}

void TrimRangeSlider::move_handle_to(double x)
{
    const int value = x_to_value(x);
    if (m_drag == Handle::Start) {
        // The other handle blocks the dragged one and is not pushed along: with end at 50,
        // dragging start to 70 leaves it at 49.
        m_start = std::max(m_minimum, std::min(value, m_end - 1));
        m_current = m_start;
    } else if (m_drag == Handle::End) {
        m_end = std::min(m_maximum, std::max(value, m_start + 1));
        m_current = m_end;
    } else {
        return;
    }
    Q_EMIT rangeChanged(m_start, m_end);
    Q_EMIT positionChanged(m_current);
    update();
}

} // namespace quorrin
