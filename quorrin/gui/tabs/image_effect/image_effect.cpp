/*
 * Lets the user page through a folder's images, tune eight effects with a live preview, and write
 * the result for one image or the whole folder. A control change goes through value_changed, which
 * saves and, if an image is being previewed, restarts a timer; when it fires,
 * update_effect_preview paints a small proxy and a job delivers the full-size picture. Decoding,
 * full renders, tests and batches run in TabJobs that report by signals. Generation counters drop
 * late decodes and renders, and m_updating keeps linked controls from answering the tab's own
 * changes.
 */
#include "quorrin/gui/tabs/image_effect/image_effect.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/effect_batch.h"
#include "quorrin/engine/image/effect_controls.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/gui/tabs/image_effect/reset_slider.h"
#include "quorrin/gui/tabs/image_effect/zoom_image_preview.h"
#include "quorrin/gui/widgets/image_folder.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace key = keys::image_effect;

// Row i describes m_controls[i]. The key also names the widgets, finds the effect's range and
// selects its member in EffectValues, so it has to be spelled as the engine spells it.
struct EffectRow {
    const char *key;
    const char *label; // the label above a field, or the channel's caption
    const char *tooltip;
};

// The rows in the order of EFFECT_RANGES: five with a text field, then the three channel sliders.
const std::array<EffectRow, 8> EFFECT_ROWS{{
    {"saturation", "Saturation (-100 to +100)",
     "Saturation range: -100 to +100. Negative desaturates; positive saturates."},
    {"noise", "Noise (0 to 100)", "Noise range: 0 to 100. Adds visual grain."},
    {"contrast", "Contrast (-10 to +10)", "Contrast range: -10 to +10. Negative softens; positive increases contrast."},
    {"brightness", "Brightness (-10 to +10)", "Brightness range: -10 to +10. Negative darkens; positive brightens."},
    {"bloom", "Bloom (0 to 100)", "Bloom range: 0 to 100. Adds a soft glow around bright areas."},
    {"red", "Red", "Red channel range: -100 to +100. Center is no change."},
    {"green", "Green", "Green channel range: -100 to +100. Center is no change."},
    {"blue", "Blue", "Blue channel range: -100 to +100. Center is no change."},
}};

// Cuts a job's error text to what fits the status line: "Disk full\ndetails" gives "Disk full". An
// empty or blank first line gives the fallback, even if more text follows.
QString first_line(const QString &text, const QString &fallback)
{
    const QString line = text.section(u'\n', 0, 0).trimmed();
    return line.isEmpty() ? fallback : line;
}

} // namespace

// A picture and its copy fitted to the preview, both made on a job thread, with the generation it
// was asked for (decodes and preview renders) and the proxy (decodes only).
struct ShownImage {
    // Stays 0 for a test result, whose handler does not compare generations.
    quint64 generation = 0;
    QImage image;
    QImage fitted;
    QImage proxy;
};

} // namespace quorrin

// Lets a job return a ShownImage inside a QVariant. The macro has to stand at global scope, after
// the complete type, which is why the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(quorrin::ShownImage)

namespace quorrin {

ImageEffectTab::ImageEffectTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    build_ui();

    // Controls from the section before any handler is connected: each stored value as a whole number.
    m_updating = true;
    const EffectValues stored = effect_values_from_json(store.get(key::SECTION));
    for (size_t i = 0; i < EFFECT_ROWS.size(); ++i) {
        // Sliders hold whole numbers, so the field or caption is given the position and starts out
        // agreeing with its slider.
        const int position = effect_slider_position(EFFECT_ROWS[i].key, stored.value(EFFECT_ROWS[i].key));
        m_controls[i].slider->setValue(position);
        if (m_controls[i].field)
            m_controls[i].field->setText(effect_display_form(position));
        else
            m_controls[i].caption->setText(u"%1: %2"_s.arg(qs(EFFECT_ROWS[i].label), effect_display_form(position)));
    }
    m_folder->setText(store.get_string(key::FOLDER_PATH));
    // The remembered preset is selected but not applied; the controls keep the values stored
    // beside it.
    rebuild_presets(store.get_string(key::SELECTED_PRESET));
    m_updating = false;

    // Each start() begins the interval anew, so a slider drag renders once the slider has rested
    // for DEBOUNCE_MS instead of at every step.
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(DEBOUNCE_MS);
    // A coarse timer may fire up to 5 % late, which the user would feel as render time.
    m_debounce.setTimerType(Qt::PreciseTimer);
    connect(&m_debounce, &QTimer::timeout, this, &ImageEffectTab::update_effect_preview);
    connect(m_folder->edit(), &QLineEdit::textChanged, this, [this] { on_folder_changed(); });
    // A field reports twice: textChanged follows the typing, and editingFinished, on Enter or loss
    // of focus, tidies the text. The index is captured by value because the handlers outlive the
    // loop.
    for (int i = 0; i < int(m_controls.size()); ++i) {
        if (QLineEdit *field = m_controls[size_t(i)].field) {
            connect(field, &QLineEdit::textChanged, this, [this, i] { on_field_edited(i); });
            connect(field, &QLineEdit::editingFinished, this, [this, i] { on_field_finished(i); });
        }
        connect(m_controls[size_t(i)].slider, &QSlider::valueChanged, this, [this, i] { on_slider_moved(i); });
    }
    connect(m_previous, &QPushButton::clicked, this, &ImageEffectTab::show_previous);
    connect(m_next, &QPushButton::clicked, this, &ImageEffectTab::show_next);
    connect(m_test, &QPushButton::clicked, this, &ImageEffectTab::run_test);
    connect(m_toggle, &QPushButton::clicked, this, &ImageEffectTab::toggle_original);
    connect(m_process_image, &QPushButton::clicked, this, [this] { process(false); });
    connect(m_process_folder, &QPushButton::clicked, this, [this] { process(true); });
    connect(m_presets, &QComboBox::currentIndexChanged, this, [this] { on_preset_chosen(); });
    connect(m_save_preset, &QPushButton::clicked, this, &ImageEffectTab::save_preset);
    connect(m_delete_preset, &QPushButton::clicked, this, &ImageEffectTab::delete_preset);

    // Listing is a directory read; the decode of the remembered image runs in the background.
    if (!m_folder->text().isEmpty())
        list_folder();
}

void ImageEffectTab::build_ui()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_folder = new PathPicker(u"Folder:"_s, PathPicker::Mode::Folder, this);
    m_folder->setObjectName(u"folder"_s);
    m_folder->setToolTip(u"Folder containing images to preview and process."_s);
    layout->addWidget(m_folder);

    // Used for both groups of effects. Storing the slider in m_controls[i] keeps it at the same
    // index as its row.
    auto add_slider = [this](size_t i) {
        auto *slider = new ResetSlider(0, this);
        const EffectRange &range = effect_range(EFFECT_ROWS[i].key);
        slider->setRange(int(range.lower), int(range.upper));
        slider->setObjectName(qs(EFFECT_ROWS[i].key) + u"_slider"_s);
        slider->setToolTip(qs(EFFECT_ROWS[i].tooltip));
        m_controls[i].slider = slider;
        return slider;
    };

    auto *effects = new QHBoxLayout;
    effects->setSpacing(UI_SPACING);
    // The first PRIMARY_COUNT effects get a field and the rest a caption. The other member pointer
    // stays null, and later code tests field to tell the two kinds apart.
    for (size_t i = 0; i < size_t(PRIMARY_COUNT); ++i) {
        auto *column = new QVBoxLayout;
        column->setSpacing(LABEL_FIELD_SPACING);
        auto *field = new QLineEdit(this);
        field->setObjectName(qs(EFFECT_ROWS[i].key) + u"_field"_s);
        m_controls[i].field = field;
        column->addStretch(1);
        // Labels such as "Saturation (-100 to +100)" wrap, so that the five fields and six buttons fit
        // the width of a small laptop screen.
        QLabel *label = make_field_label(qs(EFFECT_ROWS[i].label), field, qs(EFFECT_ROWS[i].tooltip));
        label->setWordWrap(true);
        column->addWidget(label);
        column->addWidget(field);
        column->addWidget(add_slider(i));
        effects->addLayout(column, 1);
    }
    // Captures the local layout by reference, so it may be called just within build_ui().
    auto add_button = [&](const QString &name, const QString &text, const QString &icon, const QString &tip) {
        QPushButton *button = make_button(text, icon, this);
        button->setObjectName(name);
        button->setToolTip(tip);
        effects->addWidget(button, 1, Qt::AlignBottom);
        return button;
    };
    m_previous = add_button(u"previous"_s, u"Previous"_s, u"previous"_s, u"Show the previous image in the folder."_s);
    m_next = add_button(u"next"_s, u"Next"_s, u"next"_s, u"Show the next image in the folder."_s);
    m_test = add_button(u"test"_s, u"Test"_s, u"image_effect"_s,
                        u"Apply the current effect settings to a temporary preview image."_s);
    m_toggle = add_button(u"show_original"_s, u"Show Original"_s, u"image_effect"_s,
                          u"Return the preview to the original unprocessed image."_s);
    m_process_image = add_button(u"process_image"_s, u"Process Image"_s, u"play"_s,
                                 u"Process only the current image into the Effect applied subfolder."_s);
    m_process_folder = add_button(u"process_folder"_s, u"Process Folder"_s, u"play"_s,
                                  u"Process every image in the folder into the Effect applied subfolder."_s);
    layout->addLayout(effects);

    auto *channels = new QHBoxLayout;
    channels->setSpacing(UI_SPACING);
    for (size_t i = size_t(PRIMARY_COUNT); i < EFFECT_ROWS.size(); ++i) {
        auto *column = new QVBoxLayout;
        column->setSpacing(LABEL_FIELD_SPACING);
        auto *caption = new QLabel(this);
        caption->setObjectName(qs(EFFECT_ROWS[i].key) + u"_caption"_s);
        caption->setToolTip(qs(EFFECT_ROWS[i].tooltip));
        m_controls[i].caption = caption;
        column->addWidget(caption);
        column->addWidget(add_slider(i));
        channels->addLayout(column, 1);
    }
    m_presets = new QComboBox(this);
    m_presets->setObjectName(u"presets"_s);
    m_presets->setMinimumWidth(180);
    m_presets->setToolTip(u"Apply a saved preset to all five effects and RGB sliders."_s);
    channels->addWidget(m_presets, 0, Qt::AlignBottom);
    m_save_preset = make_button(u"Save"_s, u"export"_s, this);
    m_save_preset->setObjectName(u"save_preset"_s);
    // The fixed widths hold unless the theme's font and padding need more for the label.
    m_save_preset->setFixedWidth(std::max(85, m_save_preset->sizeHint().width()));
    m_save_preset->setToolTip(u"Save the current effect values as a named preset."_s);
    channels->addWidget(m_save_preset, 0, Qt::AlignBottom);
    m_delete_preset = make_button(u"Delete"_s, u"revert"_s, this);
    m_delete_preset->setObjectName(u"delete_preset"_s);
    m_delete_preset->setFixedWidth(std::max(90, m_delete_preset->sizeHint().width()));
    m_delete_preset->setToolTip(u"Delete the selected preset."_s);
    channels->addWidget(m_delete_preset, 0, Qt::AlignBottom);
    layout->addLayout(channels);

    m_preview = new ZoomImagePreview(this);
    m_preview->setObjectName(u"preview"_s);
    m_preview->setToolTip(u"Image preview. Use the mouse wheel to zoom and left-drag to pan."_s);
    layout->addWidget(m_preview, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(u"status"_s);
    layout->addWidget(m_status);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(u"progress"_s);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    layout->addWidget(m_progress);
}

QString ImageEffectTab::status_text() const
{
    return m_status->text();
}

void ImageEffectTab::set_status(const QString &text)
{
    m_status->setText(text);
}

bool ImageEffectTab::batch_running() const
{
    // m_batch is null before the first run and keeps pointing to the last job after it ends, so
    // both tests are needed.
    return m_batch && m_batch->running();
}

// ---- Folder, navigation and loading -----------------------------------------------------------------

void ImageEffectTab::load_organizer_image(const QString &file)
{
    open_image_in_folder(m_folder, store(), key::CURRENT_IMAGE_NAME, file, [this] { on_folder_changed(); });
}

void ImageEffectTab::load_organizer_folder(const QString &folder)
{
    // Compared before setText, which emits textChanged, and so lists the folder, just when the
    // text differs. The direct call covers the same folder being handed over again, and either way
    // it is listed once.
    const bool same_folder = m_folder->edit()->text() == folder;
    m_folder->setText(folder);
    if (same_folder)
        on_folder_changed();
}

void ImageEffectTab::on_folder_changed()
{
    list_folder();
}

void ImageEffectTab::list_folder()
{
    // The remembered name has to be read before save_state() below, which replaces it with the
    // name at the new index.
    ImageFolder listing = list_image_folder(m_folder->text(), store().get_string(key::CURRENT_IMAGE_NAME));
    // The list and the index belong together: save_state() and load_current() use m_index on
    // m_images without a range check.
    m_images = std::move(listing.images);
    m_index = listing.index;
    save_state();
    load_current();
}

void ImageEffectTab::show_previous()
{
    if (m_images.isEmpty())
        return;
    // Adding the size keeps the left side of % from being negative. With 5 images and index 0 this
    // gives (0 - 1 + 5) % 5 = 4, the last image.
    m_index = (m_index - 1 + int(m_images.size())) % int(m_images.size());
    save_state();
    load_current();
}

void ImageEffectTab::show_next()
{
    if (m_images.isEmpty())
        return;
    // Wraps at the end: with 5 images, index 4 gives 5 % 5 = 0.
    m_index = (m_index + 1) % int(m_images.size());
    save_state();
    load_current();
}

// Drops everything that belongs to the previous image and then decodes the current one in a job.
// The source, its fitted copy and the proxy are set together when the matching result arrives.
void ImageEffectTab::load_current()
{
    // A waiting timer or a running render still refers to the old image; left alone, it could
    // paint over the new one.
    m_debounce.stop();
    cancel_pending_render();
    // Raised before the check for an empty list, so that a decode still running for the former
    // folder is dropped in that case too.
    ++m_load_generation;
    m_source = {};
    m_source_fitted = {};
    m_proxy = {};
    if (m_images.isEmpty()) {
        m_source_path.clear();
        set_status({});
        m_preview->set_busy(false);
        m_preview->set_text(u"No images found."_s);
        return;
    }
    m_source_path = m_images[m_index];
    // The job gets copies of all it needs, since members may change on the GUI thread while it
    // runs. The preview's size is read here for the same reason: widgets may be used on the GUI
    // thread alone.
    const QString path = m_source_path;
    const QString name = QFileInfo(path).fileName();
    const int index = m_index;
    const auto count = int(m_images.size());
    const quint64 generation = m_load_generation;
    const QSize area = m_preview->size();

    // A 12-megapixel photo takes a noticeable time to decode: the old picture stays, with the spinner,
    // until the new one is ready.
    m_preview->set_busy(m_preview->has_image());
    // deleteLater() leaves the deletion to the event loop, so the old job object is not destroyed
    // in the middle of this call.
    if (m_load)
        m_load->deleteLater();
    m_load = new TabJob(
        u"load_effect_image"_s,
        [path, generation, area](CancelFlag &, const LogFn &, const ProgressFn &) {
            LoadedImage loaded = load_effect_image(path);
            // Scaling to the preview's size happens here as well, so the GUI thread does not have
            // to do it for a large photo.
            ShownImage shown{.generation = generation,
                             .image = loaded.source,
                             .fitted = ZoomImagePreview::fit_picture(loaded.source, area),
                             .proxy = loaded.proxy};
            return QVariant::fromValue(shown);
        },
        this);
    connect(m_load->signals(), &JobSignals::failed, this, [this, generation, name](const QString &text) {
        // Without this check, a slow failure of an image the user has already left would replace
        // the picture now shown.
        if (generation != m_load_generation)
            return;
        set_status(u"Could not load %1: %2"_s.arg(name, first_line(text, u"Unknown error"_s)));
        m_preview->set_busy(false);
        m_preview->set_text(u"Could not load image."_s);
    });
    connect(m_load->signals(), &JobSignals::finished, this, [this, name, index, count](const QVariant &result) {
        if (!result.canConvert<ShownImage>())
            return;
        const auto shown = result.value<ShownImage>();
        // When the user pages quickly, several decodes may finish in turn; just the one asked for
        // last passes.
        if (shown.generation != m_load_generation)
            return;
        m_source = shown.image;
        m_source_fitted = shown.fitted;
        m_proxy = shown.proxy;
        set_status(u"%1 (%2/%3)"_s.arg(name).arg(index + 1).arg(count));
        // The image appears without effects at first but does not count as "original" mode, so the
        // next control change starts a preview.
        m_show_original = false;
        m_toggle->setText(u"Show Original"_s);
        apply_button_icon(m_toggle, u"image_effect"_s);
        m_preview->set_busy(false);
        m_preview->set_image(m_source, true, m_source_fitted);
        Q_EMIT image_shown();
    });
    m_load->start();
}

// ---- Linked controls --------------------------------------------------------------------------------

void ImageEffectTab::on_field_edited(int index)
{
    if (m_updating)
        return;
    const EffectControl &control = m_controls[size_t(index)];
    const std::optional<double> typed = parse_effect_text(control.field->text());
    if (!typed)
        return;
    // setValue emits valueChanged at once. Unguarded, on_slider_moved would write the slider's
    // whole number back into the field during typing.
    m_updating = true;
    control.slider->setValue(effect_slider_position(EFFECT_ROWS[size_t(index)].key, *typed));
    m_updating = false;
    value_changed();
}

// Settles the text once the user is done: unreadable text becomes 0, a value outside the effect's
// range is brought to its limit, and field and slider are set from the same number.
void ImageEffectTab::on_field_finished(int index)
{
    if (m_updating)
        return;
    const EffectControl &control = m_controls[size_t(index)];
    const char *effect = EFFECT_ROWS[size_t(index)].key;
    const double value = clamp_effect(effect, parse_effect_text(control.field->text()).value_or(0.0));
    m_updating = true;
    control.field->setText(effect_display_form(value));
    control.slider->setValue(effect_slider_position(effect, value));
    m_updating = false;
    value_changed();
}

void ImageEffectTab::on_slider_moved(int index)
{
    if (m_updating)
        return;
    // The slider leads here, so its whole number replaces whatever the field held, fractions
    // included.
    const EffectControl &control = m_controls[size_t(index)];
    const QString shown = effect_display_form(control.slider->value());
    m_updating = true;
    if (control.field)
        control.field->setText(shown);
    else
        control.caption->setText(u"%1: %2"_s.arg(qs(EFFECT_ROWS[size_t(index)].label), shown));
    m_updating = false;
    value_changed();
}

void ImageEffectTab::value_changed()
{
    // Entry 0 stands for no preset. A value changed by hand no longer matches the chosen preset,
    // so the box goes back to 0; the guard keeps on_preset_chosen from running for that.
    if (!m_applying_preset && m_presets->currentIndex() != 0) {
        m_updating = true;
        m_presets->setCurrentIndex(0);
        m_delete_preset->setEnabled(false);
        m_updating = false;
    }
    save_state();
    // While the original is shown, changes are saved but not rendered, because a render would
    // switch the preview away from it.
    if (image_loaded() && !m_show_original)
        m_debounce.start();
}

// The field, where there is one, is preferred to the slider because it can hold a fraction such as
// 2.5 that the slider cannot. Unreadable text counts as 0, and the result is clamped as a whole.
EffectValues ImageEffectTab::current_values() const
{
    EffectValues values;
    for (size_t i = 0; i < EFFECT_ROWS.size(); ++i) {
        const EffectControl &control = m_controls[i];
        values.value(EFFECT_ROWS[i].key) =
            control.field ? parse_effect_text(control.field->text()).value_or(0.0) : control.slider->value();
    }
    return clamp_effect_values(values);
}

// With display_form a field shows the value itself, so 12.5 stays 12.5; without it the field shows
// the slider's whole position. Captions show the position in both cases. m_updating is cleared at
// the end, so this must not be called by code that still relies on the flag.
void ImageEffectTab::set_controls(const EffectValues &values, bool display_form)
{
    m_updating = true;
    for (size_t i = 0; i < EFFECT_ROWS.size(); ++i) {
        const double v = clamp_effect(EFFECT_ROWS[i].key, values.value(EFFECT_ROWS[i].key));
        const int position = effect_slider_position(EFFECT_ROWS[i].key, v);
        m_controls[i].slider->setValue(position);
        const QString shown = effect_display_form(display_form ? v : position);
        if (m_controls[i].field)
            m_controls[i].field->setText(shown);
        else
            m_controls[i].caption->setText(u"%1: %2"_s.arg(qs(EFFECT_ROWS[i].label), effect_display_form(position)));
    }
    m_updating = false;
}

// Puts the folder, image name, effect values and preset into the store and then writes the file
// once. m_images and m_index have to match when this is called.
void ImageEffectTab::save_state()
{
    SettingsStore &s = store();
    s.set(key::FOLDER_PATH, u8(m_folder->text()), false);
    // With no images the stored name is left as it was, so an empty or mistyped folder does not
    // make the tab forget the image.
    if (!m_images.isEmpty())
        s.set(key::CURRENT_IMAGE_NAME, u8(QFileInfo(m_images[m_index]).fileName()), false);
    const ordered_json values = effect_values_to_json(current_values());
    for (const auto &[name, value] : values.items())
        s.set(key::SECTION, name, value, false);
    // Entry 0 and the -1 of an empty box are both stored as no preset.
    const QString preset = m_presets->currentIndex() <= 0 ? QString() : m_presets->currentText();
    s.set(key::SELECTED_PRESET, u8(preset), false);
    try {
        s.save();
    } catch (const Error &e) {
        // The controls keep their values and the next change tries again; say why nothing was kept.
        set_status(u"Could not save settings: "_s + e.message());
    }
}

// ---- Live preview -----------------------------------------------------------------------------------

void ImageEffectTab::cancel_pending_render()
{
    // Both steps are needed: stop() asks the job to end early, while the new generation rejects a
    // result that was already finished and on its way.
    ++m_generation;
    if (m_render)
        m_render->stop();
}

void ImageEffectTab::show_source()
{
    // A cancelled render returns before it reaches its own set_busy(false), so the spinner has to
    // be switched off here.
    m_preview->set_busy(false);
    m_preview->set_image(m_source, false, m_source_fitted);
}

// Renders the current values in two stages, a quick proxy on this thread and the full-size image
// in a job. It also leaves "original" mode, whether it was called by the timer or by the toggle
// button.
void ImageEffectTab::update_effect_preview()
{
    if (!image_loaded())
        return;
    m_show_original = false;
    m_toggle->setText(u"Show Original"_s);
    apply_button_icon(m_toggle, u"image_effect"_s);
    const EffectValues values = current_values();
    cancel_pending_render();
    // Read after cancel_pending_render(), which raises it: if it was 7, the new job carries 8.
    // Read earlier, the job's own result would be rejected as late.
    const quint64 generation = m_generation;
    // Values equal to the default set need no render, so the decoded image is shown directly.
    if (values == EffectValues{}) {
        show_source();
        return;
    }
    // The full-size render starts first, so that it runs while the proxy is rendered and painted
    // here (the proxy is shown long before the full-size result arrives).
    const QImage source = m_source;
    const QSize area = m_preview->size();
    // The previous render was cancelled above; its thread ends on its own and its result is dropped.
    if (m_render)
        m_render->deleteLater();
    m_render = new TabJob(
        u"render_effect_preview"_s,
        [source, values, generation, area](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
            // A cancelled render gives nullopt. The empty QVariant made from it fails canConvert
            // in the finished handler, so nothing is painted.
            const std::optional<EffectRender> render = render_effect_preview(source, values, generation, cancel);
            if (!render)
                return QVariant();
            return QVariant::fromValue(ShownImage{.generation = generation,
                                                  .image = render->image,
                                                  .fitted = ZoomImagePreview::fit_picture(render->image, area)});
        },
        this);
    connect(m_render->signals(), &JobSignals::failed, this, [this, generation](const QString &text) {
        // A render that was replaced must not report its failure over the status of the current
        // one.
        if (generation != m_generation)
            return;
        m_preview->set_busy(false);
        set_status(u"Preview failed: "_s + first_line(text, u"Unknown preview error"_s));
    });
    connect(m_render->signals(), &JobSignals::finished, this, [this](const QVariant &result) {
        if (!result.canConvert<ShownImage>())
            return;
        const auto shown = result.value<ShownImage>();
        if (shown.generation != m_generation)
            return;
        m_preview->set_image(shown.image, false, shown.fitted);
        m_preview->set_busy(false);
        Q_EMIT full_preview_shown();
    });
    m_render->start();
    // This runs on the GUI thread and holds it up until it is done, which is why it works on the
    // proxy and not on m_source.
    m_preview->set_image(apply_effects_to_image(m_proxy, values), false);
    m_preview->set_busy(true);
}

void ImageEffectTab::toggle_original()
{
    if (!m_show_original) {
        // The timer has to be stopped first: if it fired later, update_effect_preview would clear
        // m_show_original and take the original away again.
        m_debounce.stop();
        cancel_pending_render();
        if (!image_loaded())
            return;
        m_show_original = true;
        m_toggle->setText(u"Show Preview"_s);
        apply_button_icon(m_toggle, u"image_effect"_s);
        show_source();
        return;
    }
    // Set here too because update_effect_preview returns early, before touching the button, when
    // no image is loaded.
    m_toggle->setText(u"Show Original"_s);
    apply_button_icon(m_toggle, u"image_effect"_s);
    update_effect_preview();
}

// ---- Test -------------------------------------------------------------------------------------------

void ImageEffectTab::run_test()
{
    // One test at a time: a click while a test is running is ignored rather than queued.
    if (m_images.isEmpty() || m_source_path.isEmpty() || (m_test_job && m_test_job->running()))
        return;
    const QString folder = QFileInfo(m_source_path).path();
    // QImage shares its pixels until one copy is written to, so handing the source to the job is
    // cheap, and the job keeps its pixels even if m_source is replaced.
    const QImage source = m_source;
    const QString source_path = m_source_path;
    const EffectValues values = current_values();
    const QSize area = m_preview->size();
    if (m_test_job)
        m_test_job->deleteLater();
    m_test_job = new TabJob(
        u"write_effect_test"_s,
        [folder, source, source_path, values, area](CancelFlag &, const LogFn &, const ProgressFn &) {
            const EffectTestResult result = write_effect_test(folder, source, source_path, values);
            const ShownImage shown{.image = result.image, .fitted = ZoomImagePreview::fit_picture(result.image, area)};
            // The job can return one QVariant, so picture and path travel as a list; the finished
            // handler relies on exactly these two entries in this order.
            return QVariant(QVariantList{QVariant::fromValue(shown), result.path});
        },
        this);
    connect(m_test_job->signals(), &JobSignals::failed, this,
            [this](const QString &text) { set_status(u"Test failed: "_s + first_line(text, u"Unknown error"_s)); });
    connect(m_test_job->signals(), &JobSignals::finished, this, [this](const QVariant &result) {
        const QVariantList parts = result.toList();
        if (parts.size() != 2)
            return;
        const auto shown = parts[0].value<ShownImage>();
        m_preview->set_busy(false);
        m_preview->set_image(shown.image, false, shown.fitted);
        set_status(u"Test complete: "_s + QDir::toNativeSeparators(parts[1].toString()));
    });
    m_test_job->start();
}

// ---- Presets ----------------------------------------------------------------------------------------

void ImageEffectTab::rebuild_presets(const QString &select)
{
    const QStringList entries = preset_list_entries(read_presets(store().get(key::PRESETS)));
    // The constructor calls this with the flag already set, so the former value is restored at the
    // end instead of false. The flag is needed because clear() and addItems() change the current
    // index.
    const bool was_updating = m_updating;
    m_updating = true;
    m_presets->clear();
    m_presets->addItems(entries);
    const auto at = int(entries.indexOf(select));
    m_presets->setCurrentIndex(select.isEmpty() || at <= 0 ? 0 : at);
    m_delete_preset->setEnabled(m_presets->currentIndex() > 0);
    m_updating = was_updating;
}

// Applies the chosen preset to the controls, or for entry 0 just records that none is selected and
// leaves the values alone.
void ImageEffectTab::on_preset_chosen()
{
    if (m_updating)
        return;
    if (m_presets->currentIndex() <= 0) {
        m_delete_preset->setEnabled(false);
        save_state();
        return;
    }
    m_delete_preset->setEnabled(true);
    // The stored entry as it is: one that is not a map sets nothing.
    const ordered_json stored = store().get(key::PRESETS);
    const std::string name = u8(m_presets->currentText());
    if (!stored.is_object())
        return;
    const auto it = stored.find(name);
    if (it == stored.end() || !it->is_object())
        return;
    m_applying_preset = true;
    // set_controls keeps the control handlers quiet, so saving and starting the preview timer are
    // done here, once for all eight values.
    set_controls(effect_values_from_json(*it), true);
    m_applying_preset = false;
    save_state();
    if (image_loaded())
        m_debounce.start();
}

// The name is made from the values and then adjusted so that it is not among those taken, so
// saving does not replace an existing preset.
void ImageEffectTab::save_preset()
{
    ordered_json presets = read_presets(store().get(key::PRESETS));
    QStringList taken;
    for (const auto &item : presets.items())
        taken.append(qs(item.key()));
    const EffectValues values = current_values();
    const QString name = free_preset_name(preset_base_name(values), taken);
    presets[u8(name)] = effect_values_to_json(values);
    // The order matters: rebuild_presets reads the list from the store, and save_state then
    // records the box's new selection and writes the file.
    store().set(key::PRESETS, presets, false);
    rebuild_presets(name);
    save_state();
    set_status(u"Preset saved: "_s + name);
}

void ImageEffectTab::delete_preset()
{
    if (m_presets->currentIndex() <= 0)
        return;
    // Taken before rebuild_presets clears the box, since it is needed for the erase and for the
    // status text.
    const QString name = m_presets->currentText();
    ordered_json presets = read_presets(store().get(key::PRESETS));
    presets.erase(u8(name));
    store().set(key::PRESETS, presets, false);
    // Selects no preset. The controls keep the deleted preset's values, as just the named entry is
    // gone.
    rebuild_presets({});
    save_state();
    set_status(u"Preset deleted: "_s + name);
}

// ---- Batch ------------------------------------------------------------------------------------------

void ImageEffectTab::process(bool folder)
{
    if (batch_running()) {
        // This is a request. The buttons change back in end_batch(), once the job has reported.
        m_batch->stop();
        set_status(u"Stop requested."_s);
        return;
    }
    save_state();
    if (m_images.isEmpty()) {
        set_status(u"No images found."_s);
        return;
    }
    const QString folder_path = m_folder->text();
    // For a folder the directory is read again, so images added since the last listing are
    // included. A single run takes the image at the current index.
    const QStringList images = folder ? list_images(folder_path) : QStringList{m_images[m_index]};
    if (images.isEmpty()) {
        set_status(u"No images found."_s);
        return;
    }
    // The images and values are fixed here, so moving a slider or changing folder during the run
    // does not affect it.
    const EffectBatch batch{.images = images,
                            .values = current_values(),
                            .output_folder = QDir(folder_path).filePath(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))};

    m_batch_button = folder ? m_process_folder : m_process_image;
    QPushButton *other = folder ? m_process_image : m_process_folder;
    m_batch_button->setText(u"Stop"_s);
    apply_button_icon(m_batch_button, u"stop"_s);
    // Just the pressed button stays usable, and it now serves as Stop, so a second batch cannot be
    // started beside the first.
    other->setEnabled(false);
    set_app_busy(true, m_batch_button);
    m_progress->setValue(0);

    if (m_batch)
        m_batch->deleteLater();
    m_batch = new TabJob(
        u"process_effect_batch"_s,
        [batch](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            return process_effect_batch(batch, cancel, log, progress);
        },
        this);
    connect(m_batch->signals(), &JobSignals::log, this, &ImageEffectTab::set_status);
    connect(m_batch->signals(), &JobSignals::progress, this, [this](int percent, const QString &text) {
        m_progress->setValue(percent);
        set_status(text);
    });
    connect(m_batch->signals(), &JobSignals::failed, this, [this](const QString &text) {
        // A stopped run also ends in this signal, so the cancel flag is what tells a user's stop
        // from a real failure.
        const bool stopped = m_batch && m_batch->cancel_flag().is_set();
        end_batch();
        // A stopped run has removed what it wrote by the time it reports.
        set_status(stopped ? u"Stopped"_s : u"Failed: "_s + first_line(text, u"Unknown process error"_s));
    });
    connect(m_batch->signals(), &JobSignals::finished, this, [this](const QVariant &result) {
        if (!result.isValid())
            return;
        end_batch();
        // Set here so that the bar ends full whatever percentage the job reported last.
        m_progress->setValue(100);
        set_status(result.toString());
    });
    m_batch->start();
}

// Shared by the failed and finished handlers. It resets both buttons, whichever one started the
// run, so it does not need to know which that was.
void ImageEffectTab::end_batch()
{
    set_app_busy(false);
    m_process_image->setText(u"Process Image"_s);
    apply_button_icon(m_process_image, u"play"_s);
    m_process_folder->setText(u"Process Folder"_s);
    apply_button_icon(m_process_folder, u"play"_s);
    m_process_image->setEnabled(true);
    m_process_folder->setEnabled(true);
    m_batch_button = nullptr;
}

} // namespace quorrin
