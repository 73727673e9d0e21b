// The rows above the event list: the scenario file row, the run row (what a run does, Run and
// Resume), and the render settings panel with its presets, duration and correction hints.
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/engine/scenarios/scenario_settings.h"
#include "quorrin/gui/tabs/scenarios/page_layout.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace key = keys::scenarios;
using scenarios_page::COMPACT_SPACING;
using scenarios_page::make_row;

namespace {

// A frame named "Panel" holding one compact row.
QFrame *make_panel(QWidget *parent, QBoxLayout *layout)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(u"Panel"_s);
    layout->setContentsMargins(10, 2, 10, 2);
    layout->setSpacing(COMPACT_SPACING);
    // Callers create the controls with the tab as their parent. setLayout hands the layout to the
    // panel and makes the panel the parent of the widgets in it, so layout must not belong to
    // another widget yet.
    panel->setLayout(layout);
    return panel;
}

} // namespace

// Creates both rows and keeps most controls in members. Only the Seamless chains box is connected
// here, because nothing else needs a pointer to it afterwards.
void ScenariosTab::build_toolbar(QVBoxLayout *layout)
{
    // Row 1, the scenario files.
    auto *row = make_row();
    layout->addLayout(row);

    m_new = make_thin_button(u"New Scenario"_s, u"revert"_s, this);
    m_new->setObjectName(u"new_scenario"_s);
    m_new->setToolTip(u"Start a blank scenario. This does not delete saved scenario files."_s);
    row->addWidget(m_new);

    auto *save_layout = new QHBoxLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName(u"scenario_name"_s);
    // Wide enough for the default name.
    m_name->setMinimumWidth(m_name->fontMetrics().horizontalAdvance(u"Untitled Scenario"_s) + 24);
    const QString name_tip = u"Display name stored inside the scenario. Saving keeps the same scenario file unless "
                             u"you use Save Scenario As."_s;
    // The stretch of 1 gives the name field the panel's spare width; the two save buttons keep
    // their own size.
    save_layout->addLayout(labelled_row(u"Scenario name"_s, m_name, name_tip), 1);
    m_save = make_thin_button(u"Save Scenario"_s, u"export"_s, this);
    m_save->setObjectName(u"save_scenario"_s);
    m_save->setToolTip(u"Save changes to the current scenario file. Changing the name does not create a new file."_s);
    save_layout->addWidget(m_save);
    m_save_as = make_thin_button(u"Save Scenario As"_s, u"export"_s, this);
    m_save_as->setObjectName(u"save_scenario_as"_s);
    m_save_as->setToolTip(u"Save this scenario as a new JSON file, creating a separate saved scenario."_s);
    save_layout->addWidget(m_save_as);
    // New Scenario has no stretch and both panels of this row have 2, so the panels share the
    // width left beside the button in equal parts.
    row->addWidget(make_panel(this, save_layout), 2);

    auto *load_layout = new QHBoxLayout;
    m_saved = new QComboBox(this);
    m_saved->setObjectName(u"saved_scenarios"_s);
    // The box asks for room for 16 characters rather than for its longest entry, so one long
    // scenario name cannot push the row wider. The Expanding policy below still lets it grow when
    // there is space.
    m_saved->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_saved->setMinimumContentsLength(16);
    m_saved->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    load_layout->addLayout(
        labelled_row(u"Saved scenario"_s, m_saved, u"Choose one of the saved scenario JSON files."_s), 1);
    m_load = make_thin_button(u"Load"_s, u"play"_s, this);
    m_load->setObjectName(u"load_scenario"_s);
    m_load->setToolTip(u"Load the selected saved scenario. Disabled until a saved scenario is selected."_s);
    // Load and Delete start disabled because the list is still empty at this point and there is
    // nothing to act on.
    m_load->setEnabled(false);
    load_layout->addWidget(m_load);
    m_delete = make_thin_button(u"Delete"_s, u"delete"_s, this);
    m_delete->setObjectName(u"delete_scenario"_s);
    m_delete->setToolTip(u"Delete the selected saved scenario."_s);
    m_delete->setEnabled(false);
    load_layout->addWidget(m_delete);
    row->addWidget(make_panel(this, load_layout), 2);

    // Row 2, what a run does, and Run.
    row = make_row();
    // The first row already belongs to the page's layout, so reusing the pointer loses nothing.
    layout->addLayout(row);
    auto *run_layout = new QHBoxLayout;
    m_refresh_workflows = make_thin_button(u"Refresh Workflows"_s, u"revert"_s, this);
    m_refresh_workflows->setObjectName(u"refresh_workflows"_s);
    m_refresh_workflows->setToolTip(
        u"Reload compatible ComfyUI workflows from the ComfyUI root configured in Settings."_s);
    run_layout->addWidget(m_refresh_workflows);
    m_run_encode = new QCheckBox(u"Run Encode After"_s, this);
    m_run_encode->setObjectName(u"run_encode_after"_s);
    m_run_encode->setToolTip(
        u"After the scenario finishes and chain joins are written, run the existing Encode/Merge tab."_s);
    // The stored default only gives the box its first state. Unlike Seamless chains below, a click
    // is not written back to that default here. The sound box works the same way.
    m_run_encode->setChecked(store().get_bool(key::RUN_ENCODE_AFTER_DEFAULT));
    run_layout->addWidget(m_run_encode);
    m_play_sound = new QCheckBox(u"Play sound at end of queue"_s, this);
    m_play_sound->setObjectName(u"play_sound_at_end"_s);
    m_play_sound->setToolTip(u"Disables the bundled workflow's per-render sound. Quorrin plays one notification "
                             u"after the full scenario queue."_s);
    m_play_sound->setChecked(store().get_bool(key::PLAY_SOUND_AT_END_DEFAULT));
    run_layout->addWidget(m_play_sound);
    // An application setting, not part of the scenario document: the runner reads it at each run.
    auto *seam_guard = new QCheckBox(u"Seamless chains"_s, this);
    seam_guard->setObjectName(u"seam_guard"_s);
    seam_guard->setToolTip(u"Keep last-frame chains in the colours of their source image and drop the repeated "
                           u"frame at each join."_s);
    // Set before the connection, so showing the stored value does not count as a click and saves
    // nothing.
    seam_guard->setChecked(store().get_bool(key::SEAM_GUARD));
    connect(seam_guard, &QCheckBox::toggled, this, [this](bool on) {
        store().set(key::SEAM_GUARD, on, false);
        save_settings();
    });
    run_layout->addWidget(seam_guard);
    run_layout->addStretch(1);
    row->addWidget(make_panel(this, run_layout), 1);

    m_run = make_thin_button(u"Run Scenario"_s, u"play"_s, this);
    m_run->setObjectName(u"run_scenario"_s);
    m_run->setToolTip(u"Validate and run the scenario as a controlled render queue."_s);
    m_run->setMinimumWidth(180);
    row->addWidget(m_run);

    m_resume = make_thin_button(u"Resume"_s, u"play"_s, this);
    m_resume->setObjectName(u"resume_scenario"_s);
    m_resume->setToolTip(u"Continue this scenario's unfinished run from its checkpoint: rendered scenes are kept, "
                         u"the others render, then the chains are joined."_s);
    // Resume starts disabled, as at this point no unfinished run is known.
    m_resume->setEnabled(false);
    row->addWidget(m_resume);
}

// Returns the finished panel and leaves placing it to the caller. The fields are created empty,
// and no signals are connected here.
QWidget *ScenariosTab::build_settings_row()
{
    // The caption beside the row of settings, so that the page keeps its height for the events.
    auto *settings_layout = new QHBoxLayout;
    auto *caption = new QLabel(u"Recommended Settings"_s, this);
    caption->setObjectName(u"SectionTitle"_s);
    settings_layout->addWidget(caption);
    m_preset = new QComboBox(this);
    m_preset->setObjectName(u"preset"_s);
    m_preset->setToolTip(u"Conservative WAN 2.2 profiles. Advanced profiles remain dependent on the selected model "
                         u"and system configuration."_s);
    // The items are long ("<label> · <w>×<h> · <frames>f @ <fps> FPS"); the closed list need not show
    // the longest whole, the open one does.
    m_preset->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_preset->setMinimumContentsLength(14);
    // Custom settings has to stay at index 0: select_project_preset falls back to that index and
    // follow_preset switches to it. The presets follow from index 1, each with its id as item
    // data, so lookups do not depend on the displayed text.
    m_preset->addItem(u"Custom settings"_s, QString());
    for (const RecommendedPreset &preset : built_in_presets())
        m_preset->addItem(preset_item_text(preset), preset.id);
    settings_layout->addWidget(m_preset, 1);

    // Each entry holds the address of a member pointer, so that the loop can create the field and
    // store it in the member in one step. A row must name a different member each time, or the
    // earlier field would no longer be reachable through it.
    const struct {
        QLineEdit **field;
        const char *name;
        QString label;
        int max_width;
        QString tooltip;
    } fields[] = {
        {&m_width, "width", u"Width"_s, 90, u"Width used for every event in this scenario."_s},
        {&m_height, "height", u"Height"_s, 90, u"Height used for every event in this scenario."_s},
        {&m_frames, "frames", u"Frames"_s, 70, u"Frame count used for every rendered scenario item."_s},
        {&m_fps, "fps", u"FPS"_s, 55, u"Video output frame rate. The default WAN 2.2 product setting is 18 FPS."_s},
    };
    for (const auto &f : fields) {
        *f.field = new QLineEdit(this);
        (*f.field)->setObjectName(qs(f.name));
        (*f.field)->setMaximumWidth(f.max_width);
        set_whole_number_field(*f.field);
        settings_layout->addLayout(labelled_row(f.label, *f.field, f.tooltip));
    }
    m_duration = new QLabel(this);
    m_duration->setObjectName(u"duration"_s);
    m_duration->setToolTip(u"Calculated as generated frames divided by FPS."_s);
    settings_layout->addWidget(m_duration);
    m_switch = make_thin_button(u"Switch direction"_s, u"revert"_s, this);
    m_switch->setObjectName(u"switch_direction"_s);
    m_switch->setToolTip(u"Swap the scenario width and height."_s);
    settings_layout->addWidget(m_switch);
    return make_panel(this, settings_layout);
}

void ScenariosTab::select_project_preset()
{
    // Showing the project's preset must not act like choosing it, which would overwrite the
    // project's own sizes with the preset's.
    const QSignalBlocker block(m_preset);
    // A project without a preset gives -1, and so does findData for an id that is not in the list.
    // max(-1, 0) turns both into 0, Custom settings.
    const int index = m_project.preset_id.isEmpty() ? -1 : m_preset->findData(m_project.preset_id);
    m_preset->setCurrentIndex(std::max(index, 0));
}

void ScenariosTab::refresh_duration()
{
    // Reads the texts in the fields, not the project, so the label follows what is typed at this
    // moment.
    m_duration->setText(duration_label_text(m_frames->text(), m_fps->text()));
}

void ScenariosTab::show_correction_hints()
{
    // Width and height come from the fields but the frame count from the project, so the project's
    // count must be current before this is called. Without hints the status line keeps its text.
    const QStringList hints = correction_hints(m_width->text(), m_height->text(), m_project.frame_count);
    if (!hints.isEmpty())
        m_status->setText(hints.join(u' '));
}

// Copies the chosen preset into the four fields and the project. An entry without a built-in
// preset changes nothing, so picking Custom settings leaves the values as they are.
void ScenariosTab::apply_recommended_preset(int index)
{
    const QString id = m_preset->itemData(index).toString();
    const RecommendedPreset *preset = find_built_in_preset(id);
    if (!preset || m_restoring)
        return;
    // The fields change one at a time and each setText sends its signal. Between them the values
    // are a mix of old and new, which follow_preset would take for an edit and answer by switching
    // to Custom settings; it returns early while this flag is set.
    m_restoring = true;
    m_width->setText(QString::number(preset->width));
    m_height->setText(QString::number(preset->height));
    m_frames->setText(QString::number(preset->frame_count));
    m_fps->setText(QString::number(preset->fps));
    m_project.preset_id = preset->id;
    m_project.preset_modified = false;
    m_restoring = false;
    // Refreshed once, now that frames and FPS both hold the preset's values. The state is saved
    // last, when the fields and the preset id are both in place.
    refresh_duration();
    show_status(applied_preset_message(*preset));
    save_state();
}

// Moves the box to Custom settings once a field differs from the chosen preset. It works in that
// direction only: typing a preset's exact values does not select the preset.
void ScenariosTab::follow_preset()
{
    const RecommendedPreset *preset = find_built_in_preset(m_preset->currentData().toString());
    if (m_restoring || !preset)
        return;
    // Compares text, not numbers: for 480, " 480 " holds but "0480" does not, and an empty field
    // never does.
    const auto holds = [](const QLineEdit *edit, int value) {
        return edit->text().trimmed() == QString::number(value);
    };
    if (holds(m_width, preset->width) && holds(m_height, preset->height) && holds(m_frames, preset->frame_count) &&
        holds(m_fps, preset->fps))
        return;
    // Blocked so that the switch to Custom settings is not handled as a choice by the user.
    const QSignalBlocker block(m_preset);
    m_preset->setCurrentIndex(0);
}

void ScenariosTab::switch_direction()
{
    // The old width is kept first, because the next line overwrites it: 832 x 480 passes through
    // 480 x 480 and ends as 480 x 832. Signals are not blocked, so the fields report the change as
    // if it had been typed.
    const QString width = m_width->text();
    m_width->setText(m_height->text());
    m_height->setText(width);
    show_status(u"Scenario width and height switched."_s);
}

} // namespace quorrin
