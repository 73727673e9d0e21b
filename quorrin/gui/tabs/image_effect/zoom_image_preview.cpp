/*
 * Draws one picture, or a line of text when the picture is null. The setters and mouse handlers
 * change members and ask for a repaint; paintEvent then takes the pixels from fitted() and the
 * place from picture_rect(). Both work from fit_size() with the widget's current size, so a resize
 * needs no handler of its own: the next paint sees the mismatch and makes a new fitted copy.
 */
#include "quorrin/gui/tabs/image_effect/zoom_image_preview.h"

#include "quorrin/engine/image/effect_batch.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

const QColor BACKGROUND(0x03, 0x05, 0x0a);
const QColor TEXT_COLOUR(0xd8, 0xdc, 0xe6);
constexpr int SPINNER_DOTS = 12;
constexpr int SPINNER_DOT_SIZE = 6;
constexpr double SPINNER_RADIUS = 22.0;

// Half of a whole number, rounded down (also for negative numbers, where / rounds toward zero).
int floor_half(int value)
{
    // -5 gives -((5 + 1) / 2) = -3, where -5 / 2 would give -2.
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

ZoomImagePreview::ZoomImagePreview(QWidget *parent) : QWidget(parent), m_text(u"No image preview"_s)
{
    // Low enough that the controls above and the status and progress below fit a 1366 x 768 screen;
    // the preview takes all spare height.
    setMinimumHeight(300);
    // Qt no longer clears the background before a paint, so paintEvent has to fill the whole
    // rectangle first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_spinner.setInterval(SPINNER_INTERVAL_MS);
    connect(&m_spinner, &QTimer::timeout, this, [this] {
        // One step equals the gap between two dots, 360 / 12 = 30 degrees, so the pattern moves on
        // by exactly one dot.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

QSize ZoomImagePreview::fit_size(const QSize &image, const QSize &area)
{
    if (image.isEmpty() || area.isEmpty())
        return {};
    return image.scaled(area, Qt::KeepAspectRatio);
}

QImage ZoomImagePreview::fit_picture(const QImage &image, const QSize &area)
{
    return shrink_for_display(image, fit_size(image.size(), area));
}

void ZoomImagePreview::set_image(const QImage &image, bool reset_view, const QImage &fitted)
{
    m_image = image;
    // A copy made for another widget size is dropped here and made again by the next paint.
    m_fitted = fitted.size() == fit_size(image.size(), size()) ? fitted : QImage();
    if (reset_view) {
        m_zoom = 1.0;
        m_offset = {};
    }
    update();
}

void ZoomImagePreview::set_text(const QString &text)
{
    m_image = {};
    m_fitted = {};
    m_text = text;
    update();
}

void ZoomImagePreview::set_busy(bool busy)
{
    m_busy = busy;
    if (busy && !m_spinner.isActive())
        m_spinner.start();
    else if (!busy)
        m_spinner.stop();
    update();
}

const QImage &ZoomImagePreview::fitted()
{
    if (m_fitted.size() != fit_size(m_image.size(), size()))
        m_fitted = fit_picture(m_image, size());
    return m_fitted;
}

QRect ZoomImagePreview::picture_rect() const
{
    const QSize base = fit_size(m_image.size(), size());
    if (base.isEmpty())
        return {};
    const int w = std::max(1, int(base.width() * m_zoom));
    const int h = std::max(1, int(base.height() * m_zoom));
    // An 800 x 400 picture in a 400 x 300 widget has base 400 x 200; at zoom 1.5 it is 600 x 300,
    // and without panning its corner is at x = floor_half(-200) = -100, y = 0.
    return {floor_half(width() - w) + m_offset.x(), floor_half(height() - h) + m_offset.y(), w, h};
}

void ZoomImagePreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    if (m_image.isNull()) {
        painter.setPen(TEXT_COLOUR);
        painter.drawText(rect(), Qt::AlignCenter, m_text);
        return;
    }
    const QImage &picture = fitted();
    const QRect target = picture_rect();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (target.size() == picture.size())
        painter.drawImage(target.topLeft(), picture);
    else
        painter.drawImage(target, picture);
    if (!m_busy)
        return;
    painter.fillRect(rect(), QColor(3, 5, 10, 70));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QPointF centre(width() / 2.0, height() / 2.0);
    for (int i = 0; i < SPINNER_DOTS; ++i) {
        const double radians = (m_angle + 30.0 * i) * std::numbers::pi / 180.0;
        const QPointF dot = centre + QPointF(SPINNER_RADIUS * std::cos(radians), SPINNER_RADIUS * std::sin(radians));
        // Opacity rises from 55 for dot 0 to 55 + 16 * 11 = 231 for dot 11, which gives the ring
        // its fading tail.
        painter.setBrush(QColor(216, 220, 230, 55 + 16 * i));
        painter.drawEllipse(dot, SPINNER_DOT_SIZE / 2.0, SPINNER_DOT_SIZE / 2.0);
    }
}

void ZoomImagePreview::wheelEvent(QWheelEvent *event)
{
    if (event->angleDelta().y() > 0)
        m_zoom = std::min(MAX_ZOOM, m_zoom * ZOOM_STEP);
    else
        m_zoom = std::max(MIN_ZOOM, m_zoom / ZOOM_STEP);
    event->accept();
    update();
}

void ZoomImagePreview::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_panning = true;
        m_press_pos = event->position().toPoint();
        m_press_offset = m_offset;
    }
    event->accept();
}

void ZoomImagePreview::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_panning)
        return;
    // Measured from the press point, not from the last move, so the offset cannot build up an
    // error during a drag.
    m_offset = m_press_offset + (event->position().toPoint() - m_press_pos);
    update();
}

void ZoomImagePreview::mouseReleaseEvent(QMouseEvent *event)
{
    m_panning = false;
    event->accept();
}

} // namespace quorrin
