#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSizePolicy>
#include <QSplitter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace key = keys::scenarios;

namespace {

// Spacing between the rows above the event list and inside the compact panels: the page gives its
// height to the event list (a 1366 x 768 laptop screen leaves about 650 pixels for the page).
constexpr int COMPACT_SPACING = 6;

// A frame named "Panel" holding one compact row.
QFrame *make_panel(QWidget *parent, QBoxLayout *layout)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(u"Panel"_s);
    layout->setContentsMargins(10, 2, 10, 2);
    layout->setSpacing(COMPACT_SPACING);
    panel->setLayout(layout);
    return panel;
}

QHBoxLayout *make_row()
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(COMPACT_SPACING);
    return row;
}

QString same_file(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

// A whole number read from the settings, or fallback when it is missing, not a number or below minimum.
int stored_size(const SettingsStore &store, SettingKey k, int minimum)
{
    const int value = store.get_int(k);
    return value >= minimum ? value : default_setting(k).get<int>();
}

} // namespace

ScenariosTab::ScenariosTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    m_loader = new ThumbnailLoader(QSize(ImageThumb::IMAGE_SIZE, ImageThumb::IMAGE_SIZE), this);
    m_thumbnail_timer.setSingleShot(true);
    m_thumbnail_timer.setInterval(0);
    connect(&m_thumbnail_timer, &QTimer::timeout, this, &ScenariosTab::add_thumbnail_slice);
    connect(m_loader, &ThumbnailLoader::ready, this, &ScenariosTab::on_thumbnail_ready);
    build();
    connect_changes();
    start_up();
}

void ScenariosTab::build()
{
    // Top to bottom: the file row, the run row, the render settings (each one compact row across the
    // page); then the thumbnail column beside the event list; then, below a second splitter, the
    // progress row and the log. The splitters' positions are remembered; the log folds to one line.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, COMPACT_SPACING, UI_SPACING, COMPACT_SPACING);
    layout->setSpacing(COMPACT_SPACING);
    build_toolbar(layout);
    layout->addWidget(build_settings_row());

    m_columns = new QSplitter(Qt::Horizontal, this);
    m_columns->setObjectName(u"splitter"_s);
    m_columns->setChildrenCollapsible(false);
    m_columns->addWidget(build_left_column());
    m_columns->addWidget(build_right_column());
    m_columns->setStretchFactor(0, 0);
    m_columns->setStretchFactor(1, 1);
    m_columns->setSizes({stored_size(store(), key::THUMBNAIL_COLUMN_WIDTH, 1), 900});

    m_rows = new QSplitter(Qt::Vertical, this);
    m_rows->setObjectName(u"log_splitter"_s);
    m_rows->setChildrenCollapsible(false);
    m_rows->addWidget(m_columns);
    m_rows->addWidget(build_log_area());
    m_rows->setStretchFactor(0, 1);
    m_rows->setStretchFactor(1, 0);
    layout->addWidget(m_rows, 1);
    m_log_height = stored_size(store(), key::LOG_HEIGHT, 1);
    m_log_collapsed = store().get_bool(key::LOG_COLLAPSED);
    // The remembered log height can be given only once the splitter knows its own height.
    m_rows->installEventFilter(this);

    m_control =
        new JobControl(this, m_run, m_status, m_log,
                       {.action = u"Run Scenario"_s, .action_icon = u"play"_s, .stop_requested = u"Stop requested."_s});
    m_resume_control =
        new JobControl(this, m_resume, m_status, m_log,
                       {.action = u"Resume"_s, .action_icon = u"play"_s, .stop_requested = u"Stop requested."_s});
    // Reads the runs folder and their checkpoints, so never on the window thread.
    m_unfinished_run = new LatestOnlyJob(u"find_unfinished_run"_s, 200, this);
}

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
    save_layout->addLayout(labelled_row(u"Scenario name"_s, m_name, name_tip), 1);
    m_save = make_thin_button(u"Save Scenario"_s, u"export"_s, this);
    m_save->setObjectName(u"save_scenario"_s);
    m_save->setToolTip(u"Save changes to the current scenario file. Changing the name does not create a new file."_s);
    save_layout->addWidget(m_save);
    m_save_as = make_thin_button(u"Save Scenario As"_s, u"export"_s, this);
    m_save_as->setObjectName(u"save_scenario_as"_s);
    m_save_as->setToolTip(u"Save this scenario as a new JSON file, creating a separate saved scenario."_s);
    save_layout->addWidget(m_save_as);
    row->addWidget(make_panel(this, save_layout), 2);

    auto *load_layout = new QHBoxLayout;
    m_saved = new QComboBox(this);
    m_saved->setObjectName(u"saved_scenarios"_s);
    m_saved->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_saved->setMinimumContentsLength(16);
    m_saved->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    load_layout->addLayout(
        labelled_row(u"Saved scenario"_s, m_saved, u"Choose one of the saved scenario JSON files."_s), 1);
    m_load = make_thin_button(u"Load"_s, u"play"_s, this);
    m_load->setObjectName(u"load_scenario"_s);
    m_load->setToolTip(u"Load the selected saved scenario. Disabled until a saved scenario is selected."_s);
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
    m_resume->setEnabled(false);
    row->addWidget(m_resume);
}

QWidget *ScenariosTab::build_left_column()
{
    auto *column = new QWidget(this);
    // One thumbnail wide at least; the splitter lets the user widen the column.
    column->setMinimumWidth(ImageThumb::PREVIEW_SIZE + 34);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(COMPACT_SPACING);

    m_add_folder = make_thin_button(u"Add Image Folder"_s, u"browse"_s, column);
    m_add_folder->setObjectName(u"add_image_folder"_s);
    m_add_folder->setToolTip(
        u"Add an image folder. You can add multiple folders; all compatible images appear below."_s);
    layout->addWidget(m_add_folder);

    m_folders_label = new QLabel(u"No image folders loaded."_s, column);
    m_folders_label->setObjectName(u"image_folders"_s);
    m_folders_label->setWordWrap(true);
    layout->addWidget(m_folders_label);

    // Above the thumbnails it describes, so that the event list starts right below the settings.
    auto *instruction = new QLabel(u"Double-click an image thumbnail on the left to add to scenario."_s, column);
    instruction->setObjectName(u"instruction"_s);
    instruction->setWordWrap(true);
    instruction->setToolTip(u"Scenario events render from top to bottom. Use the arrow buttons to move an image "
                            u"event and its dependent events together."_s);
    layout->addWidget(instruction);

    m_thumbs_scroll = new QScrollArea(column);
    m_thumbs_scroll->setObjectName(u"thumbnails"_s);
    m_thumbs_scroll->setWidgetResizable(true);
    m_thumbs_scroll->setToolTip(
        u"Images from all added image folders. Double-click a thumbnail to add it as a scenario event."_s);
    m_thumbs_container = new QWidget(m_thumbs_scroll);
    m_thumbs_container->setStyleSheet(ImageThumb::style_sheet());
    m_thumbs_layout = new QVBoxLayout(m_thumbs_container);
    m_thumbs_layout->setContentsMargins(0, 0, 0, 0);
    m_thumbs_layout->setSpacing(6);
    m_thumbs_layout->addStretch(1);
    m_thumbs_scroll->setWidget(m_thumbs_container);
    layout->addWidget(m_thumbs_scroll, 1);
    return column;
}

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
    m_preset->addItem(u"Custom settings"_s, QString());
    for (const RecommendedPreset &preset : built_in_presets())
        m_preset->addItem(preset_item_text(preset), preset.id);
    settings_layout->addWidget(m_preset, 1);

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

QWidget *ScenariosTab::build_right_column()
{
    auto *column = new QWidget(this);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(COMPACT_SPACING);

    m_events_scroll = new QScrollArea(column);
    m_events_scroll->setObjectName(u"events"_s);
    m_events_scroll->setWidgetResizable(true);
    m_events_container = new QWidget(m_events_scroll);
    m_events_layout = new QVBoxLayout(m_events_container);
    m_events_layout->setContentsMargins(0, 0, 0, 0);
    m_events_layout->setSpacing(UI_SPACING);
    m_events_layout->addStretch(1);
    m_events_scroll->setWidget(m_events_container);
    layout->addWidget(m_events_scroll, 1);
    return column;
}

QWidget *ScenariosTab::build_log_area()
{
    auto *area = new QWidget(this);
    // The run's progress and status, the log fold button, then the log; m_run_area leaves room at its
    // right for a small pane about the render in progress.
    m_run_area = new QHBoxLayout(area);
    m_run_area->setContentsMargins(0, 0, 0, 0);
    m_run_area->setSpacing(UI_SPACING);
    auto *column = new QVBoxLayout;
    column->setSpacing(COMPACT_SPACING);
    m_run_area->addLayout(column, 1);

    auto *status_row = make_row();
    m_progress = new QProgressBar(area);
    m_progress->setObjectName(u"progress"_s);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    status_row->addWidget(m_progress, 2);
    m_status = new QLabel(u"Ready"_s, area);
    m_status->setObjectName(u"status"_s);
    m_status->setWordWrap(true);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_row->addWidget(m_status, 3);
    m_fold_log = new QToolButton(area);
    m_fold_log->setObjectName(u"collapse_log"_s);
    m_fold_log->setCursor(Qt::PointingHandCursor);
    m_fold_log->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_fold_log->setArrowType(Qt::DownArrow);
    m_fold_log->setText(u"Collapse log"_s);
    m_fold_log->setToolTip(u"Show the log as one line (its newest message), or at its full height again."_s);
    status_row->addWidget(m_fold_log);
    column->addLayout(status_row);

    m_log = new LogPanel(area);
    m_log->setObjectName(u"log"_s);
    m_log->setMinimumHeight(m_log->fontMetrics().lineSpacing() * 2);
    column->addWidget(m_log, 1);
    // The folded log: its newest message on one line.
    m_log_line = new QLabel(area);
    m_log_line->setObjectName(u"log_line"_s);
    m_log_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_log_line->setContentsMargins(6, 0, 6, 0);
    m_log_line->setTextFormat(Qt::PlainText);
    m_log_line->hide();
    column->addWidget(m_log_line);
    connect(m_log, &QTextEdit::textChanged, this, &ScenariosTab::show_newest_log_line);

    // Hidden until a run reports live progress.
    m_render_progress = new RenderProgressPane(area);
    m_render_progress->setMaximumWidth(460);
    m_run_area->addWidget(m_render_progress, 1, Qt::AlignTop);
    return area;
}

void ScenariosTab::show_newest_log_line()
{
    const QString line = m_log->document()->lastBlock().text();
    m_log_line->setToolTip(line);
    const int width = m_log_line->contentsRect().width();
    m_log_line->setText(width > 0 ? m_log_line->fontMetrics().elidedText(line, Qt::ElideRight, width) : line);
}

void ScenariosTab::set_log_collapsed(bool collapsed)
{
    if (collapsed == m_log_collapsed)
        return;
    if (collapsed)
        m_log_height = m_rows->sizes().value(1, m_log_height);
    m_log_collapsed = collapsed;
    apply_log_fold();
    store().set(key::LOG_COLLAPSED, collapsed);
}

void ScenariosTab::apply_log_fold()
{
    m_log->setVisible(!m_log_collapsed);
    m_log_line->setVisible(m_log_collapsed);
    m_fold_log->setText(m_log_collapsed ? u"Expand log"_s : u"Collapse log"_s);
    m_fold_log->setArrowType(m_log_collapsed ? Qt::UpArrow : Qt::DownArrow);
    QWidget *pane = m_rows->widget(1);
    if (!m_log_collapsed) {
        pane->setMaximumHeight(QWIDGETSIZE_MAX);
        restore_log_height();
        return;
    }
    // The pane shrinks to the progress row and the one line; the event list takes the rest.
    pane->layout()->activate();
    const int folded = pane->minimumSizeHint().height();
    pane->setMaximumHeight(folded);
    const int total = m_rows->height() - m_rows->handleWidth();
    if (total > folded)
        m_rows->setSizes({total - folded, folded});
    show_newest_log_line();
}

void ScenariosTab::restore_log_height()
{
    // From the splitter's own height: inside its first resize event the panes have no sizes yet.
    const int total = m_rows->height() - m_rows->handleWidth();
    if (total <= 0)
        return;
    const int log = std::clamp(m_log_height, m_rows->widget(1)->minimumSizeHint().height(), total / 2);
    m_rows->setSizes({total - log, log});
}

bool ScenariosTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_rows && event->type() == QEvent::Resize && !m_rows_placed && m_rows->height() > 100) {
        m_rows_placed = true;
        apply_log_fold();
    }
    return TabPage::eventFilter(watched, event);
}

void ScenariosTab::remember_splitters()
{
    store().set(key::THUMBNAIL_COLUMN_WIDTH, m_columns->sizes().value(0), false);
    if (!m_log_collapsed) {
        m_log_height = m_rows->sizes().value(1, m_log_height);
        store().set(key::LOG_HEIGHT, m_log_height, false);
    }
    save_settings();
}

void ScenariosTab::connect_changes()
{
    connect(m_new, &QPushButton::clicked, this, &ScenariosTab::new_scenario);
    connect(m_save, &QPushButton::clicked, this, &ScenariosTab::save_scenario_file);
    connect(m_save_as, &QPushButton::clicked, this, &ScenariosTab::save_scenario_as);
    connect(m_load, &QPushButton::clicked, this, &ScenariosTab::load_selected_scenario);
    connect(m_delete, &QPushButton::clicked, this, &ScenariosTab::delete_selected_scenario);
    connect(m_saved, &QComboBox::currentIndexChanged, this, &ScenariosTab::update_saved_buttons);
    connect(m_refresh_workflows, &QPushButton::clicked, this, &ScenariosTab::refresh_workflows);
    connect(m_run, &QPushButton::clicked, this, &ScenariosTab::run_or_stop);
    connect(m_add_folder, &QPushButton::clicked, this, &ScenariosTab::add_image_folder);
    connect(m_switch, &QPushButton::clicked, this, &ScenariosTab::switch_direction);
    connect(m_preset, &QComboBox::currentIndexChanged, this, &ScenariosTab::apply_recommended_preset);
    // Before the autosave, so that the document records the preset the box shows.
    for (QLineEdit *edit : {m_width, m_height, m_frames, m_fps})
        connect(edit, &QLineEdit::textChanged, this, &ScenariosTab::follow_preset);
    for (QLineEdit *edit : {m_name, m_width, m_height, m_frames, m_fps})
        connect(edit, &QLineEdit::textChanged, this, &ScenariosTab::save_state);
    for (QCheckBox *box : {m_run_encode, m_play_sound})
        connect(box, &QCheckBox::toggled, this, &ScenariosTab::save_state);
    connect(m_resume, &QPushButton::clicked, this, &ScenariosTab::resume_or_stop);
    connect(m_fold_log, &QToolButton::clicked, this, [this] { set_log_collapsed(!m_log_collapsed); });
    for (QSplitter *splitter : {m_columns, m_rows})
        connect(splitter, &QSplitter::splitterMoved, this, &ScenariosTab::remember_splitters);
    for (JobControl *control : {m_control, m_resume_control}) {
        connect(control, &JobControl::failed, this, &ScenariosTab::on_run_failed);
        connect(control, &JobControl::succeeded, this, &ScenariosTab::on_run_succeeded);
        // Whatever the end, the runs folder changed: look again for a run to continue.
        connect(control, &JobControl::failed, this, &ScenariosTab::refresh_resume);
        connect(control, &JobControl::stopped, this, &ScenariosTab::refresh_resume);
        connect(control, &JobControl::succeeded, this, &ScenariosTab::refresh_resume);
        connect(control, &JobControl::failed, m_render_progress, &RenderProgressPane::clear);
        connect(control, &JobControl::stopped, m_render_progress, &RenderProgressPane::clear);
        connect(control, &JobControl::succeeded, m_render_progress, &RenderProgressPane::clear);
    }
    connect(m_unfinished_run, &LatestOnlyJob::result_ready, this, [this](const QVariant &result) {
        m_resume_checkpoint = result.toString();
        if (!running())
            m_resume->setEnabled(!m_resume_checkpoint.isEmpty());
    });
}

void ScenariosTab::start_up()
{
    m_restoring = true;
    m_project = default_scenario_project(store().get_string(keys::settings::SELECTED_WAN22_MODEL));
    const QString last = store().get_string(key::LAST_SCENARIO_PATH);
    if (!last.isEmpty() && QFileInfo(last).isFile()) {
        try {
            m_project = load_scenario(last);
            // The draft is reopened as what it is: a document without a file of its own.
            if (same_file(last) == same_file(scenario_draft_path()))
                m_project.current_path.clear();
        } catch (const Error &e) {
            m_log->append_line(u"Could not load last scenario: "_s + e.message());
        }
    }
    apply_scenario_size_defaults(m_project);
    fill_fields();
    refresh_saved_list(m_project.current_path);
    discover_workflows();
    refresh_thumbnails();
    refresh_events();
    m_restoring = false;
}

// ---- Fields and the document

void ScenariosTab::fill_fields()
{
    m_name->setText(m_project.name);
    m_name->setCursorPosition(0); // a long name shows its start
    m_run_encode->setChecked(m_project.run_encode_after);
    m_play_sound->setChecked(m_project.play_sound_at_end);
    m_width->setText(QString::number(m_project.width));
    m_height->setText(QString::number(m_project.height));
    m_frames->setText(QString::number(m_project.frame_count));
    m_fps->setText(QString::number(m_project.fps));
    select_project_preset();
    refresh_duration();
}

void ScenariosTab::select_project_preset()
{
    const QSignalBlocker block(m_preset);
    const int index = m_project.preset_id.isEmpty() ? -1 : m_preset->findData(m_project.preset_id);
    m_preset->setCurrentIndex(std::max(index, 0));
}

void ScenariosTab::refresh_duration()
{
    m_duration->setText(duration_label_text(m_frames->text(), m_fps->text()));
}

void ScenariosTab::show_correction_hints()
{
    const QStringList hints = correction_hints(m_width->text(), m_height->text(), m_project.frame_count);
    if (!hints.isEmpty())
        m_status->setText(hints.join(u' '));
}

void ScenariosTab::sync_project_from_ui(bool force_events)
{
    sync_project_fields(m_project, {.name = m_name->text(),
                                    .width = m_width->text(),
                                    .height = m_height->text(),
                                    .frames = m_frames->text(),
                                    .fps = m_fps->text(),
                                    .run_encode_after = m_run_encode->isChecked(),
                                    .play_sound_at_end = m_play_sound->isChecked(),
                                    .preset_id = m_preset->currentData().toString()});
    refresh_duration();
    show_correction_hints();
    if (m_refreshing && !force_events)
        return;
    m_project.events.clear();
    m_project.selected_source_images.clear();
    for (ScenarioEventWidget *widget : m_event_widgets) {
        m_project.events.push_back(widget->to_event());
        if (!m_project.events.back().image_path.isEmpty())
            m_project.selected_source_images << m_project.events.back().image_path;
    }
}

void ScenariosTab::save_state()
{
    if (m_restoring || m_refreshing)
        return;
    sync_project_from_ui();
    QString written;
    try {
        if (!m_project.current_path.isEmpty()) {
            written = save_scenario(m_project);
        } else {
            // The open document stays unsaved: only a copy goes to the draft.
            ScenarioProject copy = m_project;
            written = save_scenario(copy, scenario_draft_path());
        }
    } catch (const Error &e) {
        m_log->append_line(u"ERROR: "_s + e.message());
        return;
    }
    store().set(key::LAST_SCENARIO_PATH, u8(written), false);
    store().set(key::RUN_ENCODE_AFTER_DEFAULT, m_run_encode->isChecked(), false);
    store().set(key::PLAY_SOUND_AT_END_DEFAULT, m_play_sound->isChecked(), false);
    save_settings();
    refresh_resume();
}

void ScenariosTab::save_settings()
{
    try {
        store().save();
    } catch (const Error &e) {
        m_log->append_line(u"ERROR: "_s + e.message());
    }
}

void ScenariosTab::store_last_scenario_path(const QString &path)
{
    store().set(key::LAST_SCENARIO_PATH, u8(path), false);
    save_settings();
}

void ScenariosTab::remove_draft()
{
    QFile::remove(scenario_draft_path());
}

void ScenariosTab::show_status(const QString &text)
{
    m_status->setText(text);
}

void ScenariosTab::apply_recommended_preset(int index)
{
    const QString id = m_preset->itemData(index).toString();
    const RecommendedPreset *preset = find_built_in_preset(id);
    if (!preset || m_restoring)
        return;
    m_restoring = true;
    m_width->setText(QString::number(preset->width));
    m_height->setText(QString::number(preset->height));
    m_frames->setText(QString::number(preset->frame_count));
    m_fps->setText(QString::number(preset->fps));
    m_project.preset_id = preset->id;
    m_project.preset_modified = false;
    m_restoring = false;
    refresh_duration();
    show_status(applied_preset_message(*preset));
    save_state();
}

void ScenariosTab::follow_preset()
{
    const RecommendedPreset *preset = find_built_in_preset(m_preset->currentData().toString());
    if (m_restoring || !preset)
        return;
    const auto holds = [](const QLineEdit *edit, int value) {
        return edit->text().trimmed() == QString::number(value);
    };
    if (holds(m_width, preset->width) && holds(m_height, preset->height) && holds(m_frames, preset->frame_count) &&
        holds(m_fps, preset->fps))
        return;
    const QSignalBlocker block(m_preset);
    m_preset->setCurrentIndex(0);
}

void ScenariosTab::switch_direction()
{
    const QString width = m_width->text();
    m_width->setText(m_height->text());
    m_height->setText(width);
    show_status(u"Scenario width and height switched."_s);
}

// ---- Files

void ScenariosTab::new_scenario()
{
    m_restoring = true;
    ScenarioProject fresh = default_scenario_project(store().get_string(keys::settings::SELECTED_WAN22_MODEL));
    fresh.run_encode_after = m_run_encode->isChecked();
    fresh.play_sound_at_end = m_play_sound->isChecked();
    m_project = std::move(fresh);
    m_selected_image.clear();
    m_waiting_event_id.clear();
    fill_fields();
    refresh_thumbnails();
    refresh_events();
    m_restoring = false;
    remove_draft();
    store().set(key::LAST_SCENARIO_PATH, "", false);
    save_settings();
    show_status(u"New scenario started."_s);
    refresh_saved_list();
}

void ScenariosTab::save_scenario_file()
{
    sync_project_from_ui();
    QString written;
    try {
        written = save_scenario(m_project);
    } catch (const Error &e) {
        show_refusal(m_status, m_log, e.message());
        return;
    }
    remove_draft();
    store_last_scenario_path(written);
    show_status(u"Saved scenario: "_s + QFileInfo(written).fileName());
    refresh_saved_list(written);
}

void ScenariosTab::save_scenario_as()
{
    sync_project_from_ui();
    const QString start =
        m_project.current_path.isEmpty() ? QDir::homePath() : QFileInfo(m_project.current_path).absolutePath();
    const QString chosen =
        FileDialog::get_save_file_name(this, u"Save scenario as"_s, start, u"Scenario JSON (*.json)"_s);
    if (chosen.isEmpty())
        return;
    QString written;
    try {
        written = save_scenario(m_project, chosen);
    } catch (const Error &e) {
        show_refusal(m_status, m_log, e.message());
        return;
    }
    remove_draft();
    store_last_scenario_path(written);
    show_status(u"Saved scenario: "_s + QFileInfo(written).fileName());
    refresh_saved_list(written);
}

void ScenariosTab::refresh_saved_list(const QString &select_path)
{
    {
        const QSignalBlocker block(m_saved);
        m_saved->clear();
        m_saved->addItem(u"Select saved scenario..."_s, QString());
        for (const SavedScenarioEntry &entry : saved_scenario_entries(paths().scenarios_dir, scenario_draft_path()))
            m_saved->addItem(entry.label, entry.path);
        const QString wanted = same_file(select_path);
        for (int i = 1; !wanted.isEmpty() && i < m_saved->count(); ++i) {
            if (same_file(m_saved->itemData(i).toString()) == wanted)
                m_saved->setCurrentIndex(i);
        }
    }
    update_saved_buttons();
    refresh_resume();
}

void ScenariosTab::update_saved_buttons()
{
    const bool has_path = !m_saved->currentData().toString().isEmpty();
    m_load->setEnabled(has_path);
    m_delete->setEnabled(has_path);
}

void ScenariosTab::load_selected_scenario()
{
    const QString path = m_saved->currentData().toString();
    if (path.isEmpty())
        return;
    ScenarioProject loaded;
    try {
        loaded = load_scenario(path);
    } catch (const Error &e) {
        // The open document stays as it was.
        show_refusal(m_status, m_log, u"Could not load scenario: "_s + e.message());
        return;
    }
    apply_scenario_size_defaults(loaded);
    m_restoring = true;
    m_project = std::move(loaded);
    m_selected_image.clear();
    m_waiting_event_id.clear();
    fill_fields();
    refresh_thumbnails();
    refresh_events();
    m_restoring = false;
    remove_draft();
    store_last_scenario_path(path);
    show_status(u"Loaded scenario: "_s + QFileInfo(path).fileName());
    refresh_saved_list(path);
}

void ScenariosTab::delete_selected_scenario()
{
    const QString path = m_saved->currentData().toString();
    if (path.isEmpty() || !QFileInfo(path).isFile() || same_file(path) == same_file(scenario_draft_path()))
        return;
    if (!Question::ask_yes_no(this, u"Delete scenario"_s, u"Delete saved scenario '%1'?"_s.arg(m_saved->currentText())))
        return;
    QFile file(path);
    if (!file.remove()) {
        show_status(u"Could not delete scenario: "_s + file.errorString());
        return;
    }
    if (same_file(path) == same_file(m_project.current_path)) {
        // The open document lives on as an unsaved one.
        m_project.current_path.clear();
        save_state();
        store().set(key::LAST_SCENARIO_PATH, u8(scenario_draft_path()), false);
    } else if (same_file(store().get_string(key::LAST_SCENARIO_PATH)) == same_file(path)) {
        store().set(key::LAST_SCENARIO_PATH, "", false);
    }
    save_settings();
    refresh_saved_list();
    show_status(u"Deleted scenario: "_s + QFileInfo(path).completeBaseName());
}

// ---- Images and workflows

void ScenariosTab::add_image_folder()
{
    const QString chosen = FileDialog::get_existing_directory(this, u"Select image folder"_s, QDir::homePath());
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    const QString folder = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    if (!m_project.image_folders.contains(folder))
        m_project.image_folders << folder;
    refresh_thumbnails();
    save_state();
}

QList<ImageThumb *> ScenariosTab::thumbnails() const
{
    return m_thumbs_container->findChildren<ImageThumb *>(Qt::FindDirectChildrenOnly);
}

void ScenariosTab::refresh_thumbnails()
{
    m_loader->clear_queue();
    for (ImageThumb *thumb : thumbnails()) {
        thumb->hide();
        thumb->deleteLater();
        thumb->setParent(nullptr);
    }
    m_folders_label->setText(m_project.image_folders.isEmpty() ? u"No image folders loaded."_s
                                                               : m_project.image_folders.join(u'\n'));
    m_pending_thumbnails = list_scenario_images(m_project.image_folders);
    add_thumbnail_slice();
}

void ScenariosTab::add_thumbnail_slice()
{
    // Building a styled thumbnail costs a few milliseconds; a large folder is built a slice per turn of
    // the event loop so the window keeps answering, and each slice's pictures are queued for decoding.
    const QStringList slice = m_pending_thumbnails.mid(0, THUMBNAIL_SLICE);
    m_pending_thumbnails.remove(0, slice.size());
    int position = static_cast<int>(thumbnails().size());
    for (const QString &image : slice) {
        auto *thumb = new ImageThumb(
            image, [this](const QString &path) { select_image(path); },
            [this](const QString &path) { add_event_from_image(path); }, m_thumbs_container);
        m_thumbs_layout->insertWidget(position++, thumb);
        if (const std::optional<QImage> known = m_loader->cached(image))
            thumb->set_image(*known);
        else
            m_loader->request(image);
    }
    if (!m_pending_thumbnails.isEmpty())
        m_thumbnail_timer.start();
}

void ScenariosTab::on_thumbnail_ready(const QString &path, const QImage &image)
{
    for (ImageThumb *thumb : thumbnails()) {
        if (thumb->image_path() == path)
            thumb->set_image(image);
    }
    for (ScenarioEventWidget *widget : m_event_widgets) {
        if (widget->thumbnail_source() == path)
            widget->set_thumbnail(image);
    }
}

void ScenariosTab::discover_workflows()
{
    m_workflows = discover_compatible_workflows(workflow_folders(store()));
    m_log->append_line(u"Compatible workflows found: %1"_s.arg(m_workflows.size()));
    if (m_workflows.empty())
        show_status(u"No compatible workflows found. Configure your ComfyUI root folder in Settings."_s);
}

void ScenariosTab::refresh_workflows()
{
    take_edits();
    discover_workflows();
    refresh_events();
}

// ---- The event list

void ScenariosTab::refresh_events(const QString &focus_id, int direction)
{
    m_refreshing = true;
    for (ScenarioEventWidget *widget : std::as_const(m_event_widgets)) {
        // A panel may be removed from inside its own button's click: delete it once that has returned.
        widget->hide();
        widget->deleteLater();
        widget->setParent(nullptr);
    }
    m_event_widgets.clear();
    int position = 0;
    for (const ScenarioEvent &event : m_project.events) {
        const QString id = event.id;
        ScenarioEventWidget::Actions actions{
            .changed = [this] { save_state(); },
            .remove = [this, id] { remove_event(id); },
            .duplicate = [this, id] { duplicate_event(id); },
            .move_up = [this, id] { move_event(id, -1); },
            .move_down = [this, id] { move_event(id, +1); },
            .add_dependent = [this, id] { add_previous_last_frame_event(id); },
            .change_image = [this, id] { begin_change_scene_image(id); },
        };
        auto *widget =
            new ScenarioEventWidget(event, m_workflows, position + 1, std::move(actions), m_events_container);
        m_events_layout->insertWidget(position++, widget);
        m_event_widgets.append(widget);
        const QString source = widget->thumbnail_source();
        if (!source.isEmpty()) {
            if (const std::optional<QImage> known = m_loader->cached(source))
                widget->set_thumbnail(*known);
            else
                m_loader->request(source);
        }
    }
    m_refreshing = false;
    m_events_container->update();
    if (focus_id.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, focus_id, direction] {
        for (ScenarioEventWidget *widget : std::as_const(m_event_widgets)) {
            if (widget->edited_event().id != focus_id)
                continue;
            m_events_container->layout()->activate();
            const int value = widget->y() + widget->height() / 2 - m_events_scroll->viewport()->height() / 2;
            m_events_scroll->verticalScrollBar()->setValue(value);
            QPushButton *arrow = direction > 0 ? widget->down_button() : widget->up_button();
            arrow->setFocus(Qt::OtherFocusReason);
            return;
        }
    });
}

void ScenariosTab::finish_edit(const EventEdit &edit, int direction)
{
    if (edit.changed) {
        refresh_events(edit.focus_id, direction);
        save_state();
    }
    if (!edit.message.isEmpty())
        show_status(edit.message);
}

void ScenariosTab::select_image(const QString &image_path)
{
    if (!m_waiting_event_id.isEmpty()) {
        replace_scene_image(m_waiting_event_id, image_path);
        return;
    }
    m_selected_image = image_path;
    show_status(u"Selected image: "_s + QFileInfo(image_path).fileName());
}

void ScenariosTab::add_event_from_image(const QString &image_path, const QString &after_id)
{
    const ScenarioEvent event = new_image_event(image_path, default_event_workflow());
    QTimer::singleShot(0, this, [this, event, after_id] {
        take_edits();
        finish_edit(insert_source_event(m_project.events, event, after_id));
    });
}

void ScenariosTab::load_organizer_image(const QString &file)
{
    if (!file.isEmpty() && QFileInfo(file).isFile())
        add_event_from_image(file);
}

void ScenariosTab::add_previous_last_frame_event(const QString &source_id)
{
    take_edits();
    finish_edit(quorrin::add_previous_last_frame_event(m_project.events, source_id));
}

void ScenariosTab::begin_change_scene_image(const QString &event_id)
{
    take_edits();
    const int index = event_index(m_project.events, event_id);
    if (index < 0 || m_project.events[index].use_previous_last_frame) {
        show_status(u"This scene's image cannot be changed because it uses the previous scene's last frame."_s);
        return;
    }
    m_waiting_event_id = event_id;
    const QString &name = m_project.events[index].name;
    show_status(u"Choose a replacement image for '%1' by clicking a thumbnail on the left."_s.arg(
        name.isEmpty() ? u"scene"_s : name));
}

void ScenariosTab::replace_scene_image(const QString &event_id, const QString &image_path)
{
    take_edits();
    const int index = event_index(m_project.events, event_id);
    if (index < 0 || m_project.events[index].use_previous_last_frame) {
        m_waiting_event_id.clear();
        show_status(u"Could not replace the scene image."_s);
        return;
    }
    m_project.events[index].image_path = image_path;
    m_waiting_event_id.clear();
    m_selected_image = image_path;
    refresh_events(event_id);
    save_state();
    show_status(u"Scene image changed to %1."_s.arg(QFileInfo(image_path).fileName()));
}

void ScenariosTab::remove_event(const QString &event_id)
{
    take_edits();
    finish_edit(remove_scenario_event(m_project.events, event_id));
}

void ScenariosTab::duplicate_event(const QString &event_id)
{
    take_edits();
    finish_edit(duplicate_scenario_event(m_project.events, event_id));
}

void ScenariosTab::move_event(const QString &event_id, int direction)
{
    take_edits();
    finish_edit(move_scenario_event(m_project.events, event_id, direction), direction);
}

// ---- Running

bool ScenariosTab::running() const
{
    return m_control->running() || m_resume_control->running();
}

void ScenariosTab::refresh_resume()
{
    // Until the answer comes, nothing to resume: a button left enabled could start a stale checkpoint.
    m_resume_checkpoint.clear();
    if (!running())
        m_resume->setEnabled(false);
    m_unfinished_run->request([project = m_project](CancelFlag &, const LogFn &, const ProgressFn &) {
        return QVariant(unfinished_run_checkpoint(project));
    });
}

void ScenariosTab::resume_or_stop()
{
    if (m_resume_control->running()) {
        m_resume_control->stop();
        return;
    }
    if (m_resume_checkpoint.isEmpty())
        return;
    take_edits();
    m_progress->setValue(0);
    show_status(u"Resuming scenario..."_s);
    SettingsStore *settings = &store();
    m_render_progress->clear();
    auto *job = new TabJob(u"resume_scenario"_s, [project = m_project, checkpoint = m_resume_checkpoint, settings,
                                                  options = m_runner_options, live = m_render_progress->sink()](
                                                     CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
        ScenarioRunner runner(*settings, options);
        return runner.resume(project, checkpoint,
                             {.cancel = &cancel, .log = log, .progress = progress, .render_progress = live});
    });
    connect(job->signals(), &JobSignals::progress, this, &ScenariosTab::on_run_progress);
    m_resume_control->start(job);
}

void ScenariosTab::run_or_stop()
{
    if (running()) {
        m_control->stop();
        return;
    }
    save_scenario_file();
    if (m_project.current_path.isEmpty())
        return; // the save failed and said why
    m_progress->setValue(0);
    show_status(u"Starting scenario..."_s);
    SettingsStore *settings = &store();
    m_render_progress->clear();
    auto *job = new TabJob(u"run_scenario"_s, [project = m_project, settings, options = m_runner_options,
                                               live = m_render_progress->sink()](CancelFlag &cancel, const LogFn &log,
                                                                                 const ProgressFn &progress) {
        ScenarioRunner runner(*settings, options);
        return runner.run(project, {.cancel = &cancel, .log = log, .progress = progress, .render_progress = live});
    });
    connect(job->signals(), &JobSignals::progress, this, &ScenariosTab::on_run_progress);
    m_control->start(job);
}

void ScenariosTab::on_run_progress(int percent, const QString &text)
{
    m_progress->setValue(percent);
    show_status(text);
}

void ScenariosTab::on_run_failed(const QString &message)
{
    // The log has the whole message; the status line shows its first line (validation lists several).
    const QString first = message.section(u'\n', 0, 0).trimmed();
    show_status(u"Failed: "_s + (first.isEmpty() ? u"Unknown scenario error"_s : first));
}

void ScenariosTab::on_run_succeeded(const QVariant &result)
{
    if (!result.canConvert<ScenarioRunResult>())
        return;
    const auto run = result.value<ScenarioRunResult>();
    m_progress->setValue(100);
    show_status(u"Scenario complete"_s);
    m_log->append_line(u"Scenario complete: "_s + run.metadata_path);
    if (m_project.play_sound_at_end)
        QApplication::beep();
    if (m_project.run_encode_after)
        hand_over_to_encode_merge(run);
}

void ScenariosTab::hand_over_to_encode_merge(const ScenarioRunResult &result)
{
    const QString folder = encode_handover_folder(result);
    if (folder.isEmpty()) {
        m_log->append_line(u"Run encode tab after scenario skipped: no joined output folder is available."_s);
        return;
    }
    // Encode Merge merges this run's clips at the scenario's size and rate; the scenario's name is the
    // title only when Encode Merge has none it would accept. Music, brand and intro stay the user's.
    const RouteRequest request{.kind = RouteRequest::Kind::MergeClips,
                               .path = folder,
                               .size = QSize(m_project.width, m_project.height),
                               .fps = double(m_project.fps),
                               .title = m_project.name,
                               .start = true};
    if (!route_to(u"encode_merge"_s, request))
        m_log->append_line(u"Run encode tab after scenario skipped: Encode/Merge tab was not found."_s);
}

} // namespace quorrin
