/*
 * Builds the merge form from the stored section and writes it back on changes, while keeping the
 * wiggle preset and the hand-typed wiggle values from overwriting each other. Plain fields report
 * to on_field_changed, the wiggle controls to on_wiggle_edited and the preset box to
 * on_preset_changed; unless a flag stops them, all three end in save_state, for which
 * write_controls supplies the values. The flags m_filling and m_switching_to_custom break the
 * signal loops that arise when one handler sets another's control. They work because the signals
 * arrive during the setter call, so each flag has to be set just before the setters and cleared
 * right after them.
 */
#include "quorrin/gui/tabs/encode_merge.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/encode_merge_pipeline.h"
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

namespace key = keys::encode_merge;

// The text a field starts from: the stored value (a number in decimal, a text as it is), else the
// key's default.
QString initial_text(const ordered_json &section, SettingKey k)
{
    // Integers are tested before floats, so 1280 becomes "1280", while 2.5 goes through dump and
    // keeps its fraction. A boolean, null, array or object gives no text, which makes the caller
    // fall back to the default.
    const auto value_text = [](const ordered_json &v) -> std::optional<QString> {
        if (v.is_number_integer())
            return QString::number(v.get<long long>());
        if (v.is_number_float())
            return qs(v.dump());
        if (v.is_string())
            return qs(v.get_ref<const std::string &>());
        return std::nullopt;
    };
    // A key holding an unusable type is treated like a missing one. A stored empty string does
    // count as a value, so a field the user cleared comes back empty and not with its default.
    if (const auto it = section.find(k.name); it != section.end()) {
        if (auto text = value_text(*it))
            return *text;
    }
    return value_text(default_setting(k)).value_or(QString());
}

// The stored choice when it is one of choices, else fallback.
QString initial_choice(const ordered_json &section, SettingKey k, const QStringList &choices, const QString &fallback)
{
    const auto it = section.find(k.name);
    if (it != section.end() && it->is_string()) {
        const QString value = qs(it->get_ref<const std::string &>());
        // The match is exact and case-sensitive. Checking here matters because a combo box that is
        // not editable ignores setCurrentText for an unknown text and would stay on its first
        // item, whatever the intended fallback was.
        if (choices.contains(value))
            return value;
    }
    return fallback;
}

QLineEdit *make_field(SettingKey k, const QString &text, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(qs(k.name));
    return edit;
}

QComboBox *make_choice(SettingKey k, const QStringList &items, const QString &current, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(qs(k.name));
    box->addItems(items);
    // The items have to be in the box before this call, since it can only select an existing one.
    box->setCurrentText(current);
    return box;
}

} // namespace

EncodeMergeTab::EncodeMergeTab(SettingsStore &store, QWidget *parent) : PipelineTab(store, key::SECTION, parent)
{
    // build() has to come first: connect_changes() uses the widgets it creates, and filling them
    // before they are connected keeps the stored section untouched while the tab opens.
    build();
    connect_changes();
}

void EncodeMergeTab::build()
{
    const ordered_json section = store().get(key::SECTION);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_source = new PathPicker(u"Source folder:"_s, PathPicker::Mode::Folder, this);
    m_source->setObjectName(u"source"_s);
    m_source->setText(initial_text(section, key::SOURCE_FOLDER));
    m_source->setToolTip(u"Folder containing the mp4 clips to encode and merge."_s);
    layout->addWidget(m_source);

    m_audio = new PathPicker(u"Audio file:"_s, PathPicker::Mode::File, this);
    m_audio->setObjectName(u"audio"_s);
    m_audio->setText(initial_text(section, key::AUDIO_PATH));
    m_audio->setToolTip(u"Optional audio file to loop and fade into the final merged video."_s);
    layout->addWidget(m_audio);

    // Encode fields beside the framed wiggle group.
    auto *row = new QHBoxLayout;
    row->setSpacing(UI_SPACING);
    auto *encode = make_pair_grid();
    // Each row holds the address of a member pointer, so the loop can create the field and store
    // it in the right member. The order of the rows is the order of the columns: width goes to
    // column 0, truncate to column 4.
    const struct {
        QLineEdit **field;
        SettingKey key;
        QString label;
        QString tooltip;
    } encode_fields[] = {
        {&m_width, key::WIDTH, u"Width"_s, u"Width of the output video in pixels."_s},
        {&m_height, key::HEIGHT, u"Height"_s, u"Height of the output video in pixels."_s},
        {&m_fps, key::FPS, u"FPS"_s, u"Frames per second of the output video."_s},
        {&m_cross_x, key::CROSS_X, u"CrossX"_s,
         u"Number of frames used to crossfade between clips. Use 0 for a sharp transition."_s},
        {&m_truncate, key::TRUNCATE, u"Truncate"_s,
         u"Number of frames removed from the start of each source clip before encoding."_s},
    };
    int column = 0;
    for (const auto &f : encode_fields) {
        *f.field = make_field(f.key, initial_text(section, f.key), this);
        add_labelled(encode, column++, f.label, *f.field, f.tooltip);
    }
    // Stretch 3 here against 2 for the wiggle frame shares the width at about 60 to 40.
    row->addLayout(encode, 3);

    auto *wiggle = new QFrame(this);
    wiggle->setObjectName(u"WigglePanel"_s);
    auto *wiggle_grid = make_pair_grid();
    wiggle_grid->setContentsMargins(9, 7, 9, 7);
    wiggle->setLayout(wiggle_grid);
    const QString cam_tip = u"Wiggle strength as a percent of the frame size."_s;
    // The wiggle fields start from their own stored keys and not from the stored preset, so
    // opening the tab shows the values last saved even if the preset's own values differ.
    m_cam_motion = make_field(key::CAM_MOTION, initial_text(section, key::CAM_MOTION), wiggle);
    m_cam_motion->setMaximumWidth(74);
    add_labelled(wiggle_grid, 0, u"%Wiggle"_s, m_cam_motion, cam_tip);
    const QString s_tip = u"Wiggle duration in seconds before the motion changes."_s;
    m_s_wiggle = make_field(key::S_WIGGLE, initial_text(section, key::S_WIGGLE), wiggle);
    m_s_wiggle->setMaximumWidth(74);
    add_labelled(wiggle_grid, 1, u"S.Wiggle"_s, m_s_wiggle, s_tip);
    const QString mode_tip = u"Flow keeps motion continuous; Scatter starts each wiggle segment from a new position."_s;
    const QStringList modes = em::wiggle_modes();
    // The fallback is the first mode, so wiggle_modes() must not return an empty list.
    m_mode =
        make_choice(key::WIGGLE_MODE, modes, initial_choice(section, key::WIGGLE_MODE, modes, modes.front()), wiggle);
    m_mode->setMaximumWidth(105);
    add_labelled(wiggle_grid, 2, u"Mode"_s, m_mode, mode_tip);
    const QString preset_tip =
        u"Preset values for wiggle strength, duration, and mode. Manual edits switch this back to Custom."_s;
    const QStringList presets = em::wiggle_preset_names();
    m_preset = make_choice(key::WIGGLE_PRESET, presets,
                           initial_choice(section, key::WIGGLE_PRESET, presets, qs(em::PRESET_CUSTOM)), wiggle);
    add_labelled(wiggle_grid, 3, u"Preset"_s, m_preset, preset_tip);
    row->addWidget(wiggle, 2);
    layout->addLayout(row);

    // Branding.
    auto *brand_grid = make_pair_grid();
    const QString brand_tip = u"Branding mode for the merged output. None skips first-clip branding; zelmark uses "
                              u"the zelmark overlay."_s;
    const QStringList brands = em::brand_choices();
    m_brand = make_choice(key::BRAND, brands, initial_choice(section, key::BRAND, brands, qs(em::BRAND_NONE)), this);
    add_labelled(brand_grid, 0, u"Brand"_s, m_brand, brand_tip);
    const QString intro_tip = u"Overlay on first brands the first clip itself. Duplicate first creates a branded "
                              u"duplicate and places it before the original first clip."_s;
    const QStringList intros = em::intro_modes();
    m_intro = make_choice(key::BRAND_INTRO_MODE, intros,
                          initial_choice(section, key::BRAND_INTRO_MODE, intros, qs(em::INTRO_OVERLAY_FIRST)), this);
    add_labelled(brand_grid, 1, u"Intro"_s, m_intro, intro_tip);
    const QString title_tip = u"Title text placed on the branded intro clip."_s;
    m_title = make_field(key::TITLE, initial_text(section, key::TITLE), this);
    add_labelled(brand_grid, 2, u"Title"_s, m_title, title_tip);
    // The title gets five of seven parts of the stretch, the two combo boxes one each.
    brand_grid->setColumnStretch(0, 1);
    brand_grid->setColumnStretch(1, 1);
    brand_grid->setColumnStretch(2, 5);
    layout->addLayout(brand_grid);

    m_process = make_button(u"Process"_s, u"play"_s, this);
    m_process->setObjectName(u"process"_s);
    m_process->setToolTip(u"Start Encode Merge, or stop the current merge and clean generated temporary files."_s);
    layout->addWidget(m_process);
    add_run_widgets(
        layout,
        {.action = u"Process"_s,
         .action_icon = u"play"_s,
         .stop_requested = u"Stop requested. Cancelling current ffmpeg step and cleaning generated files..."_s},
        true);

    // Every number field takes digits only, so a typed unit or thousands separator cannot be kept
    // silently as the old value.
    for (QLineEdit *edit : {m_width, m_height, m_fps, m_cross_x, m_truncate, m_cam_motion, m_s_wiggle})
        set_whole_number_field(edit);
}

void EncodeMergeTab::connect_changes()
{
    // Each control belongs to just one of the three handlers. If a wiggle field were also
    // connected to on_field_changed, one edit would save twice, and the first save could still
    // carry the name of the preset being left.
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
}

void EncodeMergeTab::on_field_changed()
{
    // While several fields are set together, as in accept_route, a save per field would store
    // mixed states such as the new width with the old height. The code doing the fill saves once
    // at the end.
    if (!m_filling)
        save_state();
}

void EncodeMergeTab::on_wiggle_edited()
{
    // A preset fill emits these same signals. Without this return the first field filled would
    // switch the box back to Custom, and the chosen preset could never stay selected.
    if (m_filling)
        return;
    if (m_preset->currentText() != qs(em::PRESET_CUSTOM)) {
        // An edit under a named preset makes the values the user's own: show Custom without
        // refilling, and the save below records them as the Custom values.
        m_switching_to_custom = true;
        // This call runs on_preset_changed before it returns. Without the flag that handler would
        // load the old Custom record over the edit: with 12 recorded and 45 just typed, the field
        // would jump back to 12.
        m_preset->setCurrentText(qs(em::PRESET_CUSTOM));
        m_switching_to_custom = false;
    }
    save_state();
}

void EncodeMergeTab::on_preset_changed(const QString &preset)
{
    if (m_switching_to_custom)
        return;
    // A name with a row in the preset table is filled from that row. Any other name, Custom above
    // all, is filled from the Custom record.
    if (const em::WigglePreset *row = em::find_wiggle_preset(preset)) {
        fill_wiggle(QString::number(row->cam_motion), QString::number(row->s_wiggle), qs(row->wiggle_mode));
    } else {
        // The record must be read before save_state below. The box already shows Custom here while
        // the fields still hold the previous preset's values, so saving first would overwrite the
        // record with them.
        const ordered_json custom = store().get(key::CUSTOM_WIGGLE);
        // The Custom record holds the wiggle fields under their own key names.
        const auto number = [&](SettingKey k) {
            // The checks run in this order because indexing a const JSON object with an absent key
            // is undefined. A missing record, a missing key or a value that is not accepted as a
            // whole number ends up as 0.
            const std::optional<long long> value = custom.is_object() && custom.contains(k.name)
                                                       ? json_whole_number(custom[k.name], em::SETTING_NUMBERS)
                                                       : std::nullopt;
            return QString::number(value.value_or(0));
        };
        QString mode = u"Flow"_s;
        if (custom.is_object() && custom.contains(key::WIGGLE_MODE.name) && custom[key::WIGGLE_MODE.name].is_string())
            mode = qs(custom[key::WIGGLE_MODE.name].get<std::string>());
        fill_wiggle(number(key::CAM_MOTION), number(key::S_WIGGLE), mode);
    }
    save_state();
}

void EncodeMergeTab::fill_wiggle(const QString &cam_motion, const QString &s_wiggle, const QString &mode)
{
    // The flag is cleared at the end whatever it was before, so this must not be called inside
    // another fill. Nothing is saved here either; the caller has to call save_state afterwards.
    m_filling = true;
    m_cam_motion->setText(cam_motion);
    m_s_wiggle->setText(s_wiggle);
    // A mode outside the list (a hand-edited Custom value) leaves the box on what it shows.
    if (m_mode->findText(mode) >= 0)
        m_mode->setCurrentText(mode);
    m_filling = false;
}

void EncodeMergeTab::write_controls()
{
    SettingsStore &s = store();
    const auto put = [&](SettingKey k, const ordered_json &value) { s.set(k, value, false); };
    put(key::SOURCE_FOLDER, u8(m_source->text()));
    put(key::AUDIO_PATH, u8(m_audio->text()));
    put(key::TITLE, u8(m_title->text()));
    put(key::WIGGLE_MODE, u8(m_mode->currentText()));
    put(key::WIGGLE_PRESET, u8(m_preset->currentText()));
    put(key::BRAND, u8(m_brand->currentText()));
    put(key::BRAND_INTRO_MODE, u8(m_intro->currentText()));

    const struct {
        SettingKey key;
        QLineEdit *edit;
    } numbers[] = {{key::WIDTH, m_width},      {key::HEIGHT, m_height},     {key::FPS, m_fps},
                   {key::CROSS_X, m_cross_x},  {key::TRUNCATE, m_truncate}, {key::CAM_MOTION, m_cam_motion},
                   {key::S_WIGGLE, m_s_wiggle}};
    for (const auto &n : numbers) {
        // With 1280 stored and text that to_int cannot read, nothing is written and 1280 stays.
        // Only when nothing is stored does the key get 0, so that it holds a number in any case.
        if (const std::optional<long long> value = to_int(n.edit->text())) {
            put(n.key, *value);
        } else {
            // Half-typed text keeps what was stored before.
            const ordered_json stored = s.get(n.key.section, n.key.name);
            if (stored.is_null())
                put(n.key, 0);
        }
    }
    // The record is written only while the box shows Custom. A save under a named preset leaves it
    // alone, which is how the user's values come back later: with 12 and 3 recorded, choosing a
    // preset and then Custom again restores 12 and 3. Unlike the section's own keys, a number that
    // cannot be read is recorded here as 0.
    if (m_preset->currentText() == qs(em::PRESET_CUSTOM)) {
        ordered_json custom = ordered_json::object();
        custom[key::CAM_MOTION.name] = to_int(m_cam_motion->text()).value_or(0);
        custom[key::S_WIGGLE.name] = to_int(m_s_wiggle->text()).value_or(0);
        custom[key::WIGGLE_MODE.name] = u8(m_mode->currentText());
        put(key::CUSTOM_WIGGLE, custom);
    }
}

void EncodeMergeTab::load_organizer_folder(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    m_source->setText(folder);
    // A changed path has already been saved through on_field_changed; this call covers a folder
    // the field already showed, for which no textChanged is emitted.
    save_state();
}

bool EncodeMergeTab::accept_route(const RouteRequest &request)
{
    if (request.kind != RouteRequest::Kind::MergeClips)
        return PipelineTab::accept_route(request);
    if (request.path.isEmpty() || !QFileInfo(request.path).isDir())
        return false;
    // Holds back the per-field saves until all parts of the request are in place. Every path from
    // here to the reset below must run through it, since a return in between would leave the tab
    // no longer saving edits.
    m_filling = true;
    m_source->setText(request.path);
    // A size with a negative side is invalid and means none was given, so the current width and
    // height stay.
    if (request.size.isValid()) {
        m_width->setText(QString::number(request.size.width()));
        m_height->setText(QString::number(request.size.height()));
    }
    // The field takes whole numbers only, so the rate is rounded: 29.97 becomes 30 and 23.976
    // becomes 24. Zero or less leaves the field as it is.
    if (request.fps > 0)
        m_fps->setText(QString::number(qRound(request.fps)));
    // Surrounding spaces do not count: " ab " has length 2 and is replaced, "abc" is kept. A blank
    // title in the request replaces nothing.
    if (m_title->text().trimmed().size() < 3 && !request.title.trimmed().isEmpty())
        m_title->setText(request.title.trimmed());
    m_filling = false;
    // Saving comes before the start because refusal and pipeline are given a section and do not
    // read the widgets.
    save_state();
    // on_process also serves as the stop action, so calling it during a run would ask that run to
    // stop. The new values are stored all the same and serve the next run.
    if (request.start && !running())
        on_process();
    // True says that the folder was taken over, not that a run began: none may have been asked
    // for, one may already be going, or refusal may have turned it down.
    return true;
}

std::optional<QString> EncodeMergeTab::refusal(const ordered_json &section) const
{
    return em::first_problem(section);
}

JobFunction EncodeMergeTab::pipeline(const ordered_json &section) const
{
    // The job gets its own copy of the section, so edits made during a merge change the stored
    // settings but not the merge in progress.
    return [section](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
        return QVariant(em::run_pipeline(section, cancel, log, progress));
    };
}

void EncodeMergeTab::on_run_starting()
{
    m_log->append_line(u"Encode Merge started."_s);
}

} // namespace quorrin
