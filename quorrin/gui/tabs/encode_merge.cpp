#include "quorrin/gui/tabs/encode_merge.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/video/encode_merge_pipeline.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace em = encode_merge;

namespace {

constexpr auto SECTION = em::SECTION;

// The text a field starts from: the stored value (a number in decimal, a text as it is), else the
// default of the section.
QString initial_text(const ordered_json &section, const char *key)
{
    const ordered_json &defaults = default_settings()[SECTION];
    const auto value_text = [](const ordered_json &v) -> std::optional<QString> {
        if (v.is_number_integer())
            return QString::number(v.get<long long>());
        if (v.is_number_float())
            return qs(v.dump());
        if (v.is_string())
            return qs(v.get_ref<const std::string &>());
        return std::nullopt;
    };
    if (const auto it = section.find(key); it != section.end()) {
        if (auto text = value_text(*it))
            return *text;
    }
    return value_text(defaults[key]).value_or(QString());
}

// The stored choice when it is one of choices, else fallback.
QString initial_choice(const ordered_json &section, const char *key, const QStringList &choices,
                       const QString &fallback)
{
    const auto it = section.find(key);
    if (it != section.end() && it->is_string()) {
        const QString value = qs(it->get_ref<const std::string &>());
        if (choices.contains(value))
            return value;
    }
    return fallback;
}

QLabel *make_label(const QString &text, const QString &tooltip, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setToolTip(tooltip);
    return label;
}

QLineEdit *make_field(const QString &name, const QString &text, const QString &tooltip, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setToolTip(tooltip);
    return edit;
}

QComboBox *make_choice(const QString &name, const QStringList &items, const QString &current, const QString &tooltip,
                       QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    box->addItems(items);
    box->setCurrentText(current);
    box->setToolTip(tooltip);
    return box;
}

// A label above its field in column column of grid.
void add_pair(QGridLayout *grid, int column, QLabel *label, QWidget *field)
{
    grid->addWidget(label, 0, column);
    grid->addWidget(field, 1, column);
}

QGridLayout *make_pair_grid()
{
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(UI_SPACING);
    grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    return grid;
}

} // namespace

EncodeMergeTab::EncodeMergeTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    build();
    connect_changes();
}

void EncodeMergeTab::build()
{
    const ordered_json section = store().get(SECTION);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_source = new PathPicker(u"Source folder:"_s, PathPicker::Mode::Folder, this);
    m_source->setObjectName(u"source"_s);
    m_source->setText(initial_text(section, "source_folder"));
    m_source->setToolTip(u"Folder containing the mp4 clips to encode and merge."_s);
    layout->addWidget(m_source);

    m_audio = new PathPicker(u"Audio file:"_s, PathPicker::Mode::File, this);
    m_audio->setObjectName(u"audio"_s);
    m_audio->setText(initial_text(section, "audio_path"));
    m_audio->setToolTip(u"Optional audio file to loop and fade into the final merged video."_s);
    layout->addWidget(m_audio);

    // Encode fields beside the framed wiggle group.
    auto *row = new QHBoxLayout;
    row->setSpacing(UI_SPACING);
    auto *encode = make_pair_grid();
    const struct {
        QLineEdit **field;
        const char *key;
        QString label;
        QString tooltip;
    } encode_fields[] = {
        {&m_width, "width", u"Width"_s, u"Width of the output video in pixels."_s},
        {&m_height, "height", u"Height"_s, u"Height of the output video in pixels."_s},
        {&m_fps, "fps", u"FPS"_s, u"Frames per second of the output video."_s},
        {&m_cross_x, "cross_x", u"CrossX"_s,
         u"Number of frames used to crossfade between clips. Use 0 for a sharp transition."_s},
        {&m_truncate, "truncate", u"Truncate"_s,
         u"Number of frames removed from the start of each source clip before encoding."_s},
    };
    int column = 0;
    for (const auto &f : encode_fields) {
        *f.field = make_field(qs(f.key), initial_text(section, f.key), f.tooltip, this);
        add_pair(encode, column++, make_label(f.label, f.tooltip, this), *f.field);
    }
    row->addLayout(encode, 3);

    auto *wiggle = new QFrame(this);
    wiggle->setObjectName(u"WigglePanel"_s);
    auto *wiggle_grid = make_pair_grid();
    wiggle_grid->setContentsMargins(9, 7, 9, 7);
    wiggle->setLayout(wiggle_grid);
    const QString cam_tip = u"Wiggle strength as a percent of the frame size."_s;
    m_cam_motion = make_field(u"cam_motion"_s, initial_text(section, "cam_motion"), cam_tip, wiggle);
    m_cam_motion->setMaximumWidth(74);
    add_pair(wiggle_grid, 0, make_label(u"%Wiggle"_s, cam_tip, wiggle), m_cam_motion);
    const QString s_tip = u"Wiggle duration in seconds before the motion changes."_s;
    m_s_wiggle = make_field(u"s_wiggle"_s, initial_text(section, "s_wiggle"), s_tip, wiggle);
    m_s_wiggle->setMaximumWidth(74);
    add_pair(wiggle_grid, 1, make_label(u"S.Wiggle"_s, s_tip, wiggle), m_s_wiggle);
    const QString mode_tip = u"Flow keeps motion continuous; Scatter starts each wiggle segment from a new position."_s;
    const QStringList modes = em::wiggle_modes();
    m_mode = make_choice(u"wiggle_mode"_s, modes, initial_choice(section, "wiggle_mode", modes, modes.front()),
                         mode_tip, wiggle);
    m_mode->setMaximumWidth(105);
    add_pair(wiggle_grid, 2, make_label(u"Mode"_s, mode_tip, wiggle), m_mode);
    const QString preset_tip =
        u"Preset values for wiggle strength, duration, and mode. Manual edits switch this back to Custom."_s;
    const QStringList presets = em::wiggle_preset_names();
    m_preset =
        make_choice(u"wiggle_preset"_s, presets,
                    initial_choice(section, "wiggle_preset", presets, qs(em::PRESET_CUSTOM)), preset_tip, wiggle);
    add_pair(wiggle_grid, 3, make_label(u"Preset"_s, preset_tip, wiggle), m_preset);
    row->addWidget(wiggle, 2);
    layout->addLayout(row);

    // Branding.
    auto *brand_grid = make_pair_grid();
    const QString brand_tip = u"Branding mode for the merged output. None skips first-clip branding; zelmark uses "
                              u"the zelmark overlay."_s;
    const QStringList brands = em::brand_choices();
    m_brand =
        make_choice(u"brand"_s, brands, initial_choice(section, "brand", brands, qs(em::BRAND_NONE)), brand_tip, this);
    add_pair(brand_grid, 0, make_label(u"Brand"_s, brand_tip, this), m_brand);
    const QString intro_tip = u"Overlay on first brands the first clip itself. Duplicate first creates a branded "
                              u"duplicate and places it before the original first clip."_s;
    const QStringList intros = em::intro_modes();
    m_intro =
        make_choice(u"brand_intro_mode"_s, intros,
                    initial_choice(section, "brand_intro_mode", intros, qs(em::INTRO_OVERLAY_FIRST)), intro_tip, this);
    add_pair(brand_grid, 1, make_label(u"Intro"_s, intro_tip, this), m_intro);
    const QString title_tip = u"Title text placed on the branded intro clip."_s;
    m_title = make_field(u"title"_s, initial_text(section, "title"), title_tip, this);
    add_pair(brand_grid, 2, make_label(u"Title"_s, title_tip, this), m_title);
    brand_grid->setColumnStretch(0, 1);
    brand_grid->setColumnStretch(1, 1);
    brand_grid->setColumnStretch(2, 5);
    layout->addLayout(brand_grid);

    m_process = make_button(u"Process"_s, u"play"_s, this);
    m_process->setObjectName(u"process"_s);
    m_process->setToolTip(u"Start Encode Merge, or stop the current merge and clean generated temporary files."_s);
    layout->addWidget(m_process);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(u"progress"_s);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    m_status = new QLabel(u"Ready"_s, this);
    m_status->setObjectName(u"status"_s);
    layout->addWidget(m_status);

    m_log = new LogPanel(this);
    m_log->setObjectName(u"log"_s);
    layout->addWidget(m_log, 1);
}

void EncodeMergeTab::connect_changes()
{
    for (QLineEdit *edit :
         {m_source->edit(), m_audio->edit(), m_title, m_width, m_height, m_fps, m_cross_x, m_truncate})
        connect(edit, &QLineEdit::textChanged, this, &EncodeMergeTab::on_field_changed);
    for (QComboBox *box : {m_brand, m_intro})
        connect(box, &QComboBox::currentTextChanged, this, &EncodeMergeTab::on_field_changed);
    // The wiggle controls save through the manual-edit rule.
    for (QLineEdit *edit : {m_cam_motion, m_s_wiggle})
        connect(edit, &QLineEdit::textChanged, this, &EncodeMergeTab::on_wiggle_edited);
    connect(m_mode, &QComboBox::currentTextChanged, this, &EncodeMergeTab::on_wiggle_edited);
    connect(m_preset, &QComboBox::currentTextChanged, this, &EncodeMergeTab::on_preset_changed);
    connect(m_process, &QPushButton::clicked, this, &EncodeMergeTab::on_process);
}

void EncodeMergeTab::on_field_changed()
{
    if (!m_filling)
        save_state();
}

void EncodeMergeTab::on_wiggle_edited()
{
    if (m_filling)
        return;
    if (m_preset->currentText() != qs(em::PRESET_CUSTOM)) {
        // An edit under a named preset makes the values the user's own: show Custom without
        // refilling, and the save below records them as the Custom values.
        m_switching_to_custom = true;
        m_preset->setCurrentText(qs(em::PRESET_CUSTOM));
        m_switching_to_custom = false;
    }
    save_state();
}

void EncodeMergeTab::on_preset_changed(const QString &preset)
{
    if (m_switching_to_custom)
        return;
    if (const em::WigglePreset *row = em::find_wiggle_preset(preset)) {
        fill_wiggle(QString::number(row->cam_motion), QString::number(row->s_wiggle), qs(row->wiggle_mode));
    } else {
        const ordered_json custom = store().get(SECTION, "custom_wiggle", ordered_json::object());
        const auto number = [&](const char *key) {
            const std::optional<long long> value =
                custom.is_object() && custom.contains(key) ? em::to_int(custom[key]) : std::nullopt;
            return QString::number(value.value_or(0));
        };
        QString mode = u"Flow"_s;
        if (custom.is_object() && custom.contains("wiggle_mode") && custom["wiggle_mode"].is_string())
            mode = qs(custom["wiggle_mode"].get<std::string>());
        fill_wiggle(number("cam_motion"), number("s_wiggle"), mode);
    }
    save_state();
}

void EncodeMergeTab::fill_wiggle(const QString &cam_motion, const QString &s_wiggle, const QString &mode)
{
    m_filling = true;
    m_cam_motion->setText(cam_motion);
    m_s_wiggle->setText(s_wiggle);
    // A mode outside the list (a hand-edited Custom value) leaves the box on what it shows.
    if (m_mode->findText(mode) >= 0)
        m_mode->setCurrentText(mode);
    m_filling = false;
}

void EncodeMergeTab::save_state()
{
    SettingsStore &s = store();
    const auto put = [&](const char *key, const ordered_json &value) { s.set(SECTION, key, value, false); };
    put("source_folder", u8(m_source->text()));
    put("audio_path", u8(m_audio->text()));
    put("title", u8(m_title->text()));
    put("wiggle_mode", u8(m_mode->currentText()));
    put("wiggle_preset", u8(m_preset->currentText()));
    put("brand", u8(m_brand->currentText()));
    put("brand_intro_mode", u8(m_intro->currentText()));

    const struct {
        const char *key;
        QLineEdit *edit;
    } numbers[] = {{"width", m_width},      {"height", m_height},     {"fps", m_fps},
                   {"cross_x", m_cross_x},  {"truncate", m_truncate}, {"cam_motion", m_cam_motion},
                   {"s_wiggle", m_s_wiggle}};
    for (const auto &n : numbers) {
        if (const std::optional<long long> value = em::to_int(n.edit->text())) {
            put(n.key, *value);
        } else {
            // Half-typed text keeps what was stored before.
            const ordered_json stored = s.get(SECTION, n.key);
            if (stored.is_null())
                put(n.key, 0);
        }
    }
    if (m_preset->currentText() == qs(em::PRESET_CUSTOM)) {
        put("custom_wiggle", ordered_json{{"cam_motion", em::to_int(m_cam_motion->text()).value_or(0)},
                                          {"s_wiggle", em::to_int(m_s_wiggle->text()).value_or(0)},
                                          {"wiggle_mode", u8(m_mode->currentText())}});
    }
    try {
        s.save();
    } catch (const Error &e) {
        // The controls keep their values and the next change tries again; say why nothing was kept.
        m_log->append_line(u"ERROR: "_s + e.message());
    }
}

void EncodeMergeTab::load_organizer_folder(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    m_source->setText(folder);
    save_state();
}

bool EncodeMergeTab::running() const
{
    return m_job && m_job->running();
}

void EncodeMergeTab::on_process()
{
    if (running()) {
        m_log->append_line(u"Stop requested. Cancelling current ffmpeg step and cleaning generated files..."_s);
        m_job->stop();
        return;
    }

    save_state();
    m_process->setText(u"Stop"_s);
    apply_button_icon(m_process, u"stop"_s);
    set_app_busy(true, m_process);
    m_progress->setValue(0);
    m_status->setText(u"Processing..."_s);
    m_log->append_line(u"Encode Merge started."_s);

    // The run works from the section as it is now; the busy lock keeps the controls still meanwhile.
    const ordered_json section = store().get(SECTION);
    if (m_job)
        m_job->deleteLater();
    m_job = new TabJob(
        u"run_pipeline"_s,
        [section](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            return em::run_pipeline(section, cancel, log, progress);
        },
        this);
    connect(m_job->signals(), &JobSignals::log, m_log, &LogPanel::append_line);
    connect(m_job->signals(), &JobSignals::progress, this, &EncodeMergeTab::on_job_progress);
    connect(m_job->signals(), &JobSignals::failed, this, &EncodeMergeTab::on_job_failed);
    connect(m_job->signals(), &JobSignals::finished, this, &EncodeMergeTab::on_job_finished);
    m_job->start();
}

void EncodeMergeTab::on_job_progress(int percent, const QString &text)
{
    m_progress->setValue(percent);
    m_status->setText(text);
}

void EncodeMergeTab::on_job_failed(const QString &text)
{
    end_run();
    m_log->append_line(u"ERROR: "_s + text);
    m_status->setText(u"Failed"_s);
}

void EncodeMergeTab::on_job_finished(const QVariant &result)
{
    end_run();
    const QString path = result.isValid() ? result.toString() : QString();
    if (path.isEmpty())
        return;
    m_progress->setValue(100);
    m_status->setText(u"Complete: "_s + path);
    m_log->append_line(u"Complete: "_s + path);
}

void EncodeMergeTab::end_run()
{
    set_app_busy(false);
    m_process->setText(u"Process"_s);
    apply_button_icon(m_process, u"play"_s);
}

} // namespace quorrin
