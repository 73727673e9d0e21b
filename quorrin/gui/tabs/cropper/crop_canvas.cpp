/*
 * Shows a picture scaled to fit the widget and lets the user move or resize a crop rectangle on it
 * with the mouse. The crop is kept in picture pixels and converted to screen positions for
 * painting and hit tests, so resizing the widget does not alter it. A press records the starting
 * point and crop, each move works out a new crop from that start, and the release ends the drag.
 * Listeners get crop_changed during a drag and crop_committed once at its end; a reset sends both,
 * and loading sends neither.
 */
#include "quorrin/gui/tabs/cropper/crop_canvas.h"

#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/image/image_io.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

const QColor BACKGROUND(0x03, 0x05, 0x0a);
const QColor EMPTY_TEXT(0xd8, 0xdc, 0xe6);
const QColor OUTLINE(0xc8, 0xcd, 0xd6);
const QColor HANDLE(0x39, 0xff, 0x88);

bool moves_left(CropCanvas::Handle h)
{
    return h == CropCanvas::Handle::TopLeft || h == CropCanvas::Handle::BottomLeft;
}

bool moves_top(CropCanvas::Handle h)
{
    return h == CropCanvas::Handle::TopLeft || h == CropCanvas::Handle::TopRight;
}

} // namespace

CropCanvas::CropCanvas(QWidget *parent) : QWidget(parent)
{
    // Without tracking, moves arrive only while a button is held, and the cursor could not change
    // as the mouse passes over the handles.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Low enough that the whole picture with its lower handles fits a 1366 x 768 screen below the
    // page's controls; the canvas takes all spare height.
    setMinimumHeight(420);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CropCanvas::load_image(const QString &path, const std::optional<QRect> &saved_crop)
{
    m_path = path;
    // A drag still under way refers to the previous picture's crop, so it is dropped.
    m_drag = Drag::None;
    // Pixels as stored (no orientation applied): the cropping decoder sees the same size.
    QImageReader reader(path);
    reader.setAutoTransform(false);
    QImage image;
    if (reader.read(&image) && !image.isNull()) {
        m_pixmap = QPixmap::fromImage(image);
        m_image_size = image.size();
    } else {
        m_pixmap = QPixmap();
        m_image_size = QSize();
    }
    // paintEvent rescales only when the displayed size changes. A new picture of the same size
    // would otherwise be painted with the old pixels.
    m_scaled = QPixmap();
    QRect rect = saved_crop.value_or(QRect());
    if (!saved_crop && has_picture())
        rect = QRect(QPoint(0, 0), m_image_size);
    // Without a readable picture there is nothing to clamp against, so a saved crop is kept as it
    // was given.
    m_crop = has_picture() ? clamped(rect, m_image_size) : rect;
    update();
}

void CropCanvas::reset_crop()
{
    if (!has_picture())
        return;
    m_crop = QRect(QPoint(0, 0), m_image_size);
    update();
    emit_changed();
    Q_EMIT crop_committed(m_crop.x(), m_crop.y(), m_crop.width(), m_crop.height());
}

QRect CropCanvas::clamped(const QRect &rect, const QSize &image)
{
    // The size is limited first because the range for the position depends on it. A rectangle that
    // sticks out is shifted before it is shrunk: x 900 and width 300 in a picture 1000 wide give x
    // 700, width still 300. The inner std::max calls keep each upper bound from falling below its
    // lower one, as std::clamp requires.
    const int width = std::clamp(rect.width(), 1, std::max(1, image.width()));
    const int height = std::clamp(rect.height(), 1, std::max(1, image.height()));
    const int x = std::clamp(rect.x(), 0, std::max(0, image.width() - width));
    const int y = std::clamp(rect.y(), 0, std::max(0, image.height() - height));
    return QRect(x, y, width, height);
}

// Works out the crop after dragging one corner by dx, dy picture pixels, with the opposite corner
// staying put. The result can reach outside the picture when the minimum size wins, so the caller
// passes it through clamped().
QRect CropCanvas::resized(const QRect &start, Handle handle, int dx, int dy, const QSize &image, bool keep_proportions)
{
    const int left = start.x();
    const int top = start.y();
    // Not QRect::right(), which is one less than x + width.
    const int right = start.x() + start.width(); // exclusive
    const int bottom = start.y() + start.height();
    const bool left_moves = moves_left(handle);
    const bool top_moves = moves_top(handle);
    const int target_x = (left_moves ? left : right) + dx;
    const int target_y = (top_moves ? top : bottom) + dy;

    if (!keep_proportions) {
        // Each moving edge stays inside the picture and at least MIN_CROP_SIZE from the opposite edge;
        // the minimum wins when the two limits cross.
        int new_left = left;
        int new_right = right;
        int new_top = top;
        int new_bottom = bottom;
        if (left_moves)
            new_left = std::min(std::max(target_x, 0), right - MIN_CROP_SIZE);
        else
            new_right = std::max(std::min(target_x, image.width()), left + MIN_CROP_SIZE);
        if (top_moves)
            new_top = std::min(std::max(target_y, 0), bottom - MIN_CROP_SIZE);
        else
            new_bottom = std::max(std::min(target_y, image.height()), top + MIN_CROP_SIZE);
        return QRect(new_left, new_top, new_right - new_left, new_bottom - new_top);
    }

    const double ratio = double(start.width()) / double(start.height() == 0 ? 1 : start.height());
    const double candidate_w = left_moves ? right - target_x : target_x - left;
    const double candidate_h = top_moves ? bottom - target_y : target_y - top;
    const double hx = candidate_w / double(std::max(1, start.width()));
    const double hy = candidate_h / double(std::max(1, start.height()));
    // The side that changed more in relation to its start leads, and the other follows. From a 200
    // x 100 crop dragged at the bottom right by 50, 10, the candidates are 250 and 110, or factors
    // 1.25 and 1.1, so the width leads and the result is 250 x 125.
    double w = std::abs(hx - 1.0) >= std::abs(hy - 1.0) ? candidate_w : candidate_h * ratio;
    const double room_x = left_moves ? right : image.width() - left;
    const double room_y = top_moves ? bottom : image.height() - top;
    // The room is measured from the fixed corner to the picture's edge. Multiplying the vertical
    // room by the ratio turns it into a width, so one limit covers both directions: with 110
    // pixels of height left and ratio 2, the width stops at 220.
    w = std::min({w, room_x, room_y * ratio});
    w = std::max(w, double(MIN_CROP_SIZE));
    // When a wide crop reaches the minimum height, the height stays there and the proportions give
    // way.
    const int h = std::max(round_half_even_int(w / ratio), MIN_CROP_SIZE);
    const int whole_w = round_half_even_int(w);
    const int new_left = left_moves ? right - whole_w : left;
    const int new_top = top_moves ? bottom - h : top;
    return QRect(new_left, new_top, whole_w, h);
}

QRect CropCanvas::display_rect() const
{
    if (!has_picture())
        return {};
    // A 2000 x 1000 picture in a 1000 x 800 widget is shown at 1000 x 500, starting at 0, 150.
    const QSize scaled = m_image_size.scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
}

QRect CropCanvas::screen_crop_rect() const
{
    const QRect display = display_rect();
    if (display.isEmpty())
        return {};
    // With the picture shown at half size from 0, 150, a crop at 400, 200 of 800 x 600 lands at
    // 200, 250 with 400 x 300.
    const double sx = double(display.width()) / double(m_image_size.width() == 0 ? 1 : m_image_size.width());
    const double sy = double(display.height()) / double(m_image_size.height() == 0 ? 1 : m_image_size.height());
    return QRect(display.x() + int(m_crop.x() * sx), display.y() + int(m_crop.y() * sy), int(m_crop.width() * sx),
                 int(m_crop.height() * sy));
}

CropCanvas::Handle CropCanvas::handle_at(const QPoint &pos) const
{
    if (!has_picture())
        return Handle::None;
    const QRect r = screen_crop_rect();
    // Corners with inclusive right and bottom edges; each handle covers corner - 5 .. corner + 4.
    const int right = r.x() + r.width() - 1;
    const int bottom = r.y() + r.height() - 1;
    const std::pair<Handle, QPoint> corners[] = {{Handle::TopLeft, {r.x(), r.y()}},
                                                 {Handle::TopRight, {right, r.y()}},
                                                 {Handle::BottomLeft, {r.x(), bottom}},
                                                 {Handle::BottomRight, {right, bottom}}};
    // On a very small crop the squares overlap; the first match in this order wins.
    for (const auto &[handle, corner] : corners) {
        const QRect square(corner.x() - HANDLE_SIZE / 2, corner.y() - HANDLE_SIZE / 2, HANDLE_SIZE, HANDLE_SIZE);
        if (square.contains(pos))
            return handle;
    }
    return Handle::None;
}

bool CropCanvas::inside_crop(const QPoint &pos) const
{
    return has_picture() && screen_crop_rect().contains(pos);
}

void CropCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    if (!has_picture() || m_pixmap.isNull()) {
        painter.setPen(EMPTY_TEXT);
        painter.drawText(rect(), Qt::AlignCenter, u"No image selected"_s);
        return;
    }
    const QRect display = display_rect();
    // Smooth scaling is costly, so the result is kept between paints. The display rectangle
    // already has the right proportions; ignoring them here gives exactly its size, which the
    // comparison above relies on.
    if (m_scaled.size() != display.size())
        m_scaled = m_pixmap.scaled(display.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    painter.drawPixmap(display.topLeft(), m_scaled);

    const QRect r = screen_crop_rect();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(OUTLINE, 2));
    painter.drawRect(r);
    painter.setPen(QPen(HANDLE, 2));
    const int right = r.x() + r.width() - 1;
    const int bottom = r.y() + r.height() - 1;
    for (const QPoint corner :
         {QPoint(r.x(), r.y()), QPoint(right, r.y()), QPoint(r.x(), bottom), QPoint(right, bottom)})
        painter.drawRect(QRect(corner.x() - HANDLE_SIZE / 2, corner.y() - HANDLE_SIZE / 2, HANDLE_SIZE, HANDLE_SIZE));
}

void CropCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !has_picture())
        return;
    const QPoint pos = event->position().toPoint();
    // Handles are tested before the interior because their squares reach into the crop; the other
    // way round, those parts would start a move.
    const Handle handle = handle_at(pos);
    if (handle != Handle::None) {
        m_drag = Drag::Resize;
        m_drag_handle = handle;
    } else if (inside_crop(pos)) {
        m_drag = Drag::Move;
        m_drag_handle = Handle::None;
    } else {
        return;
    }
    m_press_pos = pos;
    // Moves are computed from this rectangle, not from the last one, so rounding does not build up
    // and dragging back to the press point restores the crop.
    m_press_rect = m_crop;
}

void CropCanvas::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    // The cursor is left alone during a drag, even when the mouse leaves the handle.
    if (m_drag == Drag::None) {
        update_cursor(pos);
        return;
    }
    const QRect display = display_rect();
    const double dw = display.width() == 0 ? 1 : display.width();
    const double dh = display.height() == 0 ? 1 : display.height();
    // The offset counts from the press point. Three screen pixels on a 2000 pixel wide picture
    // shown 1000 wide make dx 6.
    const QPoint delta = pos - m_press_pos;
    // Screen pixels to picture pixels, truncated toward zero.
    const int dx = int(double(delta.x()) * m_image_size.width() / dw);
    const int dy = int(double(delta.y()) * m_image_size.height() / dh);
    const QRect moved = m_drag == Drag::Move
                            ? m_press_rect.translated(dx, dy)
                            : resized(m_press_rect, m_drag_handle, dx, dy, m_image_size, m_keep_proportions);
    // For a move this is the only limit: the crop stops at the picture's edge and keeps its size.
    m_crop = clamped(moved, m_image_size);
    emit_changed();
    update();
}

void CropCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_drag == Drag::None)
        return;
    m_drag = Drag::None;
    m_drag_handle = Handle::None;
    update_cursor(event->position().toPoint());
    // Sent after a press and release without movement too, with the crop unchanged.
    Q_EMIT crop_committed(m_crop.x(), m_crop.y(), m_crop.width(), m_crop.height());
}

// Replaces QWidget's default, which handles the second press like a normal one and would start
// another drag.
void CropCanvas::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && inside_crop(event->position().toPoint()))
        Q_EMIT crop_requested();
}

void CropCanvas::update_cursor(const QPoint &pos)
{
    switch (handle_at(pos)) {
    case Handle::TopLeft:
    case Handle::BottomRight:
        setCursor(Qt::SizeFDiagCursor);
        return;
    case Handle::TopRight:
    case Handle::BottomLeft:
        setCursor(Qt::SizeBDiagCursor);
        return;
    case Handle::None:
        break;
    }
    setCursor(inside_crop(pos) ? Qt::SizeAllCursor : Qt::ArrowCursor);
}

void CropCanvas::emit_changed()
{
    Q_EMIT crop_changed(m_crop.x(), m_crop.y(), m_crop.width(), m_crop.height());
}

} // namespace quorrin
