/*
 * Steps through the pictures of one folder and writes the part inside the crop rectangle to a
 * suffixed file beside the source. Folder edits, navigation and startup meet in show_index, which
 * loads the canvas, sets the Crop button and status line and saves the section. One rectangle in
 * the settings store serves all the pictures: canvas signals write it through store_crop, and
 * stored_crop reads it back for the next picture. crop_current reads the source file anew and cuts
 * it to the canvas's rectangle. While m_images is not empty, m_index must be a valid position in
 * it, since save_section indexes with it.
 */
#include "quorrin/gui/tabs/cropper/cropper.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/gui/widgets/image_folder.h"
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

// These texts are both the combo box entries and the stored setting, and output_path_for compares
// against "Overwrite"; rewording one also changes how saved settings and that test are read.
const QStringList FILE_MODES = {u"Ask"_s, u"Overwrite"_s, u"Extra copy"_s};

} // namespace

// Builds the controls, fills them from the settings, connects the handlers and then lists the
// folder. The order matters: save_section reads all the controls, so a handler firing during the
// filling would store half-filled values.
CropperTab::CropperTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    // Lets a click on the tab's bare area take the focus, which the shortcuts below need: they
    // fire only while the focus is on the tab or one of its children.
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
    m_crop = add_button(u"crop"_s, u"Crop"_s, u"crop"_s, u"Save the current crop for the selected image."_s);
    m_crop->setEnabled(false);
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
    // indexOf gives -1 for a stored mode that is not in the list; max turns that into 0, "Ask".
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
    connect(m_crop, &QPushButton::clicked, this, [this] { crop_current(); });
    connect(m_canvas, &CropCanvas::crop_changed, this,
            [this](int x, int y, int w, int h) { store_crop(x, y, w, h, false); });
    connect(m_canvas, &CropCanvas::crop_committed, this,
            [this](int x, int y, int w, int h) { store_crop(x, y, w, h, true); });
    // This signal and the Enter shortcuts reach crop_current even while the Crop button is
    // disabled, so crop_current has to check for a picture itself.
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
    open_image_in_folder(m_folder, store(), key::CURRENT_IMAGE_NAME, file, [this] { list_folder(); });
}

void CropperTab::load_organizer_folder(const QString &folder)
{
    m_folder->setText(folder);
    // setText emits textChanged only when the text differs. For a folder already in the field,
    // this call is what lists it again.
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
    // The stored name goes in so that a relisted folder can come back to the same image. It has to
    // be read before show_index, which ends in save_section and overwrites it.
    ImageFolder listing = list_image_folder(m_folder->text(), store().get_string(key::CURRENT_IMAGE_NAME));
    m_images = std::move(listing.images);
    m_index = listing.index;
    show_index(m_index);
}

// Accepts an index outside the list: with 5 images, show_previous at 0 asks for -1 and gets 0, and
// show_next at 4 asks for 5 and gets 4. Such a call still loads the picture again.
void CropperTab::show_index(int index)
{
    if (m_images.isEmpty()) {
        // The picture of an earlier folder must not stay on show, or be cropped, as if it were here.
        m_canvas->load_image(QString());
        m_crop->setEnabled(false);
        m_status->setText(u"No images found."_s);
        return;
    }
    m_index = std::clamp(index, 0, int(m_images.size()) - 1);
    const QString path = m_images[m_index];
    // The stored rectangle may be larger than this picture. Loading clamps the canvas's rectangle
    // but emits no signal, so the store keeps the original: 800x600 shows as 400x300 on a picture
    // of that size and is 800x600 again on the next large one, unless it is dragged or reset in
    // between.
    m_canvas->load_image(path, stored_crop());
    // A file that lists as an image but does not decode (damaged, or not what its extension says)
    // is named, so that an empty canvas is not mistaken for a missing selection; navigation goes on.
    m_crop->setEnabled(m_canvas->has_picture());
    // The three-argument arg() replaces the markers in one pass, so a file name that itself
    // contains "%2" is left as it is. Positions count from 1: index 0 of 5 gives "(1/5)".
    if (m_canvas->has_picture())
        m_status->setText(u"%1 (%2/%3)"_s.arg(QFileInfo(path).fileName(), QString::number(m_index + 1),
                                              QString::number(m_images.size())));
    else
        m_status->setText(u"Could not read %1"_s.arg(QFileInfo(path).fileName()));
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

// An empty field counts as "_cropped", for saving and for cropping alike. The suffix is therefore
// never empty, and the output name differs from the source's even in Overwrite mode.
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
    // Without images m_index points at nothing, so the name and index stored last are kept.
    if (!m_images.isEmpty()) {
        s.set(key::CURRENT_IMAGE_NAME, u8(QFileInfo(m_images[m_index]).fileName()), false);
        s.set(key::CURRENT_IMAGE_INDEX, m_index, false);
    }
    s.save();
}

// crop_changed arrives here with save off and crop_committed with save on, so the store follows
// the rectangle while it changes and is saved when the change is committed.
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
        // The limit keeps the conversion to int in range, and x plus width too: at most 1e9 + 1e9
        // = 2e9, below the 2147483647 a 32-bit int holds, so QRect's edge arithmetic does not
        // overflow.
        const std::optional<double> d = json_decimal(value[i]);
        if (!d || std::abs(*d) > 1e9)
            return std::nullopt;
        // Fractions are cut off before the size test below, so a stored width of 0.5 becomes 0 and
        // is refused.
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
    // The name is split at its last dot: "a.b.png" gives "a.b" and "png", so the output is
    // "a.b_cropped.png" or, if that is taken, "a.b_cropped_2.png".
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
    // Without a decoded picture there is no rectangle to cut; the status already names the file.
    if (source.isEmpty() || !m_canvas->has_picture())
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
    // Reached only when nothing above has thrown. m_images is not listed again here, so the new
    // file can join the navigation only at the next listing.
    m_status->setText(u"Image cropped: %1"_s.arg(QFileInfo(output).fileName()));
    return output;
}

} // namespace quorrin
