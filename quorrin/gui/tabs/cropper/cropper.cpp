#include "quorrin/gui/tabs/cropper/cropper.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace key = keys::cropper;
const QColor BACKGROUND(0x03, 0x05, 0x0a);
const QColor EMPTY_TEXT(0xd8, 0xdc, 0xe6);
const QColor OUTLINE(0xc8, 0xcd, 0xd6);
const QColor HANDLE(0x39, 0xff, 0x88);

const QStringList FILE_MODES = {u"Ask"_s, u"Overwrite"_s, u"Extra copy"_s};

bool moves_left(CropCanvas::Handle h)
{
    return h == CropCanvas::Handle::TopLeft || h == CropCanvas::Handle::BottomLeft;
}

bool moves_top(CropCanvas::Handle h)
{
    return h == CropCanvas::Handle::TopLeft || h == CropCanvas::Handle::TopRight;
}

} // namespace

// ---- CropCanvas ------------------------------------------------------------------------------------

CropCanvas::CropCanvas(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(560);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CropCanvas::load_image(const QString &path, const std::optional<QRect> &saved_crop)
{
    m_path = path;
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
    m_scaled = QPixmap();
    QRect rect = saved_crop.value_or(QRect());
    if (!saved_crop && has_picture())
        rect = QRect(QPoint(0, 0), m_image_size);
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
    const int width = std::clamp(rect.width(), 1, std::max(1, image.width()));
    const int height = std::clamp(rect.height(), 1, std::max(1, image.height()));
    const int x = std::clamp(rect.x(), 0, std::max(0, image.width() - width));
    const int y = std::clamp(rect.y(), 0, std::max(0, image.height() - height));
    return QRect(x, y, width, height);
}

QRect CropCanvas::resized(const QRect &start, Handle handle, int dx, int dy, const QSize &image, bool keep_proportions)
{
    const int left = start.x();
    const int top = start.y();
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
    double w = std::abs(hx - 1.0) >= std::abs(hy - 1.0) ? candidate_w : candidate_h * ratio;
    const double room_x = left_moves ? right : image.width() - left;
    const double room_y = top_moves ? bottom : image.height() - top;
    w = std::min({w, room_x, room_y * ratio});
    w = std::max(w, double(MIN_CROP_SIZE));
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
    const QSize scaled = m_image_size.scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
}

QRect CropCanvas::screen_crop_rect() const
{
    const QRect display = display_rect();
    if (display.isEmpty())
        return {};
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
    m_press_rect = m_crop;
}

void CropCanvas::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    if (m_drag == Drag::None) {
        update_cursor(pos);
        return;
    }
    const QRect display = display_rect();
    const double dw = display.width() == 0 ? 1 : display.width();
    const double dh = display.height() == 0 ? 1 : display.height();
    const QPoint delta = pos - m_press_pos;
    // Screen pixels to picture pixels, truncated toward zero.
    const int dx = int(double(delta.x()) * m_image_size.width() / dw);
    const int dy = int(double(delta.y()) * m_image_size.height() / dh);
    const QRect moved = m_drag == Drag::Move
                            ? m_press_rect.translated(dx, dy)
                            : resized(m_press_rect, m_drag_handle, dx, dy, m_image_size, m_keep_proportions);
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
    Q_EMIT crop_committed(m_crop.x(), m_crop.y(), m_crop.width(), m_crop.height());
}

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

// ---- CropperTab ------------------------------------------------------------------------------------

CropperTab::CropperTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_folder = new PathPicker(u"Folder:"_s, PathPicker::Mode::Folder, this);
    m_folder->setObjectName(u"folder"_s);
    m_folder->setToolTip(u"Folder containing the images to crop."_s);
    layout->addWidget(m_folder);

    auto *options = new QHBoxLayout;
    options->setSpacing(UI_SPACING);
    m_suffix = new QLineEdit(this);
    m_suffix->setObjectName(u"suffix"_s);
    m_suffix->setMaximumWidth(220);
    options->addLayout(labelled_row(u"Suffix"_s, m_suffix, u"Suffix added to cropped image filenames."_s));
    m_keep = new QCheckBox(u"Keep proportions"_s, this);
    m_keep->setObjectName(u"keep_proportions"_s);
    m_keep->setToolTip(u"Keep the crop rectangle proportions while adjusting the crop."_s);
    options->addWidget(m_keep);
    m_mode = new QComboBox(this);
    m_mode->setObjectName(u"overwrite_mode"_s);
    m_mode->addItems(FILE_MODES);
    options->addLayout(
        labelled_row(u"File handling"_s, m_mode, u"Choose how to handle cropped output when a file already exists."_s));
    options->addStretch(1);
    layout->addLayout(options);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    auto add_button = [&](const QString &name, const QString &text, const QString &icon, const QString &tip) {
        QPushButton *button = make_button(text, icon, this);
        button->setObjectName(name);
        button->setToolTip(tip);
        buttons->addWidget(button);
        return button;
    };
    QPushButton *first = add_button(u"first"_s, u"<<"_s, u"previous"_s, u"Jump to the first image in the folder."_s);
    QPushButton *previous = add_button(u"previous"_s, u"<"_s, u"previous"_s, u"Show the previous image."_s);
    QPushButton *next = add_button(u"next"_s, u">"_s, u"next"_s, u"Show the next image."_s);
    QPushButton *last = add_button(u"last"_s, u">>"_s, u"next"_s, u"Jump to the last image in the folder."_s);
    QPushButton *reset =
        add_button(u"reset_crop"_s, u"Reset crop"_s, u"revert"_s, u"Reset the crop rectangle to the full image."_s);
    QPushButton *crop = add_button(u"crop"_s, u"Crop"_s, u"crop"_s, u"Save the current crop for the selected image."_s);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_status = new QLabel(this);
    m_status->setObjectName(u"status"_s);
    layout->addWidget(m_status);

    m_canvas = new CropCanvas(this);
    m_canvas->setObjectName(u"canvas"_s);
    m_canvas->setToolTip(u"Crop preview. Drag inside the gray rectangle to move it, or drag a green corner handle to "
                         "resize it."_s);
    layout->addWidget(m_canvas, 1);

    // Controls from the section, before any change handler is connected.
    const QString stored_suffix = store.get_string(key::SUFFIX);
    m_suffix->setText(stored_suffix.isEmpty() ? QString::fromLatin1(DEFAULT_SUFFIX) : stored_suffix);
    m_keep->setChecked(store.get_bool(key::KEEP_PROPORTIONS));
    m_canvas->set_keep_proportions(m_keep->isChecked());
    const int mode = int(FILE_MODES.indexOf(store.get_string(key::OVERWRITE_MODE)));
    m_mode->setCurrentIndex(std::max(0, mode));
    m_folder->setText(store.get_string(key::FOLDER_PATH));

    connect(m_folder->edit(), &QLineEdit::textChanged, this, [this] { list_folder(); });
    connect(m_suffix, &QLineEdit::textChanged, this, [this] { save_section(); });
    connect(m_keep, &QCheckBox::toggled, this, [this](bool on) {
        m_canvas->set_keep_proportions(on);
        save_section();
    });
    connect(m_mode, &QComboBox::currentIndexChanged, this, [this] { save_section(); });
    connect(first, &QPushButton::clicked, this, &CropperTab::show_first);
    connect(previous, &QPushButton::clicked, this, &CropperTab::show_previous);
    connect(next, &QPushButton::clicked, this, &CropperTab::show_next);
    connect(last, &QPushButton::clicked, this, &CropperTab::show_last);
    connect(reset, &QPushButton::clicked, m_canvas, &CropCanvas::reset_crop);
    connect(crop, &QPushButton::clicked, this, [this] { crop_current(); });
    connect(m_canvas, &CropCanvas::crop_changed, this,
            [this](int x, int y, int w, int h) { store_crop(x, y, w, h, false); });
    connect(m_canvas, &CropCanvas::crop_committed, this,
            [this](int x, int y, int w, int h) { store_crop(x, y, w, h, true); });
    connect(m_canvas, &CropCanvas::crop_requested, this, [this] { crop_current(); });

    // Keys anywhere in the tab. Text fields claim Left, Right, Home and End for themselves before
    // shortcuts are looked at, so editing a path or suffix keeps working.
    auto add_key = [this](QKeyCombination key, void (CropperTab::*slot)()) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    add_key(Qt::Key_Left, &CropperTab::show_previous);
    add_key(Qt::Key_Right, &CropperTab::show_next);
    add_key(Qt::Key_Home, &CropperTab::show_first);
    add_key(Qt::Key_End, &CropperTab::show_last);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { crop_current(); });
    }

    if (!m_folder->text().isEmpty())
        list_folder();
}

void CropperTab::load_organizer_image(const QString &file)
{
    const QFileInfo info(file);
    if (!info.isFile())
        return;
    store().set(key::CURRENT_IMAGE_NAME, u8(info.fileName()), false);
    const QString folder = info.path();
    // Setting the same text again fires no change signal, yet the sent image must become current.
    const bool same_folder = m_folder->edit()->text() == folder;
    m_folder->setText(folder);
    if (same_folder)
        list_folder();
}

void CropperTab::load_organizer_folder(const QString &folder)
{
    m_folder->setText(folder);
    load_folder();
}

void CropperTab::load_folder()
{
    list_folder();
}

QString CropperTab::status_text() const
{
    return m_status->text();
}

void CropperTab::list_folder()
{
    m_images = list_images(m_folder->text());
    const QString wanted = store().get_string(key::CURRENT_IMAGE_NAME);
    m_index = 0;
    for (int i = 0; i < m_images.size(); ++i) {
        if (QFileInfo(m_images[i]).fileName() == wanted) {
            m_index = i;
            break;
        }
    }
    show_index(m_index);
}

void CropperTab::show_index(int index)
{
    if (m_images.isEmpty()) {
        m_status->setText(u"No images found."_s);
        return;
    }
    m_index = std::clamp(index, 0, int(m_images.size()) - 1);
    const QString path = m_images[m_index];
    m_canvas->load_image(path, stored_crop());
    m_status->setText(u"%1 (%2/%3)"_s.arg(QFileInfo(path).fileName(), QString::number(m_index + 1),
                                          QString::number(m_images.size())));
    save_section();
}

void CropperTab::show_first()
{
    if (!m_images.isEmpty())
        show_index(0);
}

void CropperTab::show_previous()
{
    if (!m_images.isEmpty())
        show_index(m_index - 1);
}

void CropperTab::show_next()
{
    if (!m_images.isEmpty())
        show_index(m_index + 1);
}

void CropperTab::show_last()
{
    if (!m_images.isEmpty())
        show_index(int(m_images.size()) - 1);
}

QString CropperTab::suffix() const
{
    const QString text = m_suffix->text();
    return text.isEmpty() ? QString::fromLatin1(DEFAULT_SUFFIX) : text;
}

void CropperTab::save_section()
{
    SettingsStore &s = store();
    s.set(key::FOLDER_PATH, u8(m_folder->text()), false);
    s.set(key::SUFFIX, u8(suffix()), false);
    s.set(key::KEEP_PROPORTIONS, m_keep->isChecked(), false);
    s.set(key::OVERWRITE_MODE, u8(m_mode->currentText()), false);
    if (!m_images.isEmpty()) {
        s.set(key::CURRENT_IMAGE_NAME, u8(QFileInfo(m_images[m_index]).fileName()), false);
        s.set(key::CURRENT_IMAGE_INDEX, m_index, false);
    }
    s.save();
}

void CropperTab::store_crop(int x, int y, int width, int height, bool save)
{
    store().set(key::CROP_RECT, ordered_json::array({x, y, width, height}), save);
}

std::optional<QRect> CropperTab::stored_crop() const
{
    const ordered_json value = store().get(key::CROP_RECT);
    if (!value.is_array() || value.size() != 4)
        return std::nullopt;
    int v[4];
    for (size_t i = 0; i < 4; ++i) {
        const std::optional<double> d = json_decimal(value[i]);
        if (!d || std::abs(*d) > 1e9)
            return std::nullopt;
        v[i] = int(*d);
    }
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

QString CropperTab::output_path_for(const QString &source, const QString &suffix, const QString &mode)
{
    const QFileInfo info(source);
    const QString folder = info.path();
    const QString stem = info.completeBaseName();
    const QString extension = info.suffix().isEmpty() ? QString() : u"."_s + info.suffix();
    const QString plain = QDir(folder).filePath(stem + suffix + extension);
    if (mode == u"Overwrite"_s || !QFileInfo::exists(plain))
        return plain;
    for (int n = 2;; ++n) {
        const QString candidate = QDir(folder).filePath(stem + suffix + u'_' + QString::number(n) + extension);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

std::optional<QString> CropperTab::crop_current()
{
    const QString source = m_canvas->image_path();
    if (source.isEmpty())
        return std::nullopt;
    const QString text = suffix();
    // The output always lands beside its source.
    if (text.contains(u'/') || text.contains(u'\\'))
        throw Error(u"The suffix must not contain a folder separator: %1"_s.arg(text));
    const QString output = output_path_for(source, text, m_mode->currentText());
    const QImage image = read_first_frame(source);
    // The rectangle is in the pixels of the picture on show; should the file have changed since, the
    // rectangle is kept inside the picture read now.
    write_image(image.copy(CropCanvas::clamped(m_canvas->crop_rect(), image.size())), output);
    m_status->setText(u"Image cropped: %1"_s.arg(QFileInfo(output).fileName()));
    return output;
}

} // namespace quorrin
