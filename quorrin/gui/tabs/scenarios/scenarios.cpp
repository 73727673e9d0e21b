// The page itself: its assembly (the parts are built by the files beside this one), the open
// document (fields into the document, autosave into its file or the working draft) and the scenario
// files (new, save, save as, the saved list, load, delete).
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/page_layout.h"
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace key = keys::scenarios;
using scenarios_page::COMPACT_SPACING;

namespace {

// Brings a path into a form that can be compared as text, so a relative and an absolute spelling
// of one file match. The file need not exist. Symbolic links are not resolved, so a link and its
// target count as different. Two empty paths compare equal, which callers have to rule out where
// it matters.
QString same_file(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

// A whole number read from the settings, or fallback when it is missing, not a number or below minimum.
int stored_size(const SettingsStore &store, SettingKey k, int minimum)
{
    const int value = store.get_int(k);
    // With a minimum of 1, a stored 320 is returned as it is and a stored 0 gives the default. The
    // default is not itself held against the minimum.
    return value >= minimum ? value : default_setting(k).get<int>();
}

} // namespace

// The order matters: build creates the widgets, connect_changes connects them, and start_up fills
// them with the connections already live, relying on m_restoring to hold back the autosave. The
// loader and the timer come first because start_up already asks for thumbnails.
ScenariosTab::ScenariosTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    m_loader = new ThumbnailLoader(QSize(ImageThumb::IMAGE_SIZE, ImageThumb::IMAGE_SIZE), this);
    m_thumbnail_timer.setSingleShot(true);
    // A zero interval fires on the next turn of the event loop, so waiting clicks and repaints get
    // their turn between slices. Being single shot, the timer yields one slice for each start.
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
    // Dragging a handle can make a pane small but not hide it.
    m_columns->setChildrenCollapsible(false);
    m_columns->addWidget(build_left_column());
    m_columns->addWidget(build_right_column());
    // Extra width goes to the event list, so the thumbnail column keeps its width when the window
    // grows.
    m_columns->setStretchFactor(0, 0);
    m_columns->setStretchFactor(1, 1);
    // The window has no real width yet, so 900 is a stand-by figure for the event list; Qt fits
    // the pair to the room there is once the splitter is laid out.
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

    // Made after the rows above, since the controls take m_run, m_resume, m_status and m_log as
    // pointers, which are null until those rows are built. Both controls share one status label
    // and one log.
    m_control =
        new JobControl(this, m_run, m_status, m_log,
                       {.action = u"Run Scenario"_s, .action_icon = u"play"_s, .stop_requested = u"Stop requested."_s});
    m_resume_control =
        new JobControl(this, m_resume, m_status, m_log,
                       {.action = u"Resume"_s, .action_icon = u"play"_s, .stop_requested = u"Stop requested."_s});
    // Reads the runs folder and their checkpoints, so never on the window thread.
    m_unfinished_run = new LatestOnlyJob(u"find_unfinished_run"_s, 200, this);
    m_discovery = new LatestOnlyJob(u"discover_workflows"_s, 0, this);
}

// Qt runs the slots of a signal in the order they were connected, so moving lines here can change
// behaviour. Typing a width, for instance, runs follow_preset first and save_state second.
void ScenariosTab::connect_changes()
{
    connect(m_new, &QPushButton::clicked, this, &ScenariosTab::new_scenario);
    connect(m_save, &QPushButton::clicked, this, &ScenariosTab::save_scenario_file);
    connect(m_save_as, &QPushButton::clicked, this, &ScenariosTab::save_scenario_as);
    connect(m_load, &QPushButton::clicked, this, &ScenariosTab::load_selected_scenario);
    connect(m_delete, &QPushButton::clicked, this, &ScenariosTab::delete_selected_scenario);
    // Picking an entry only switches the Load and Delete buttons; the open document changes when
    // Load is pressed.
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
    // splitterMoved comes from dragging a handle, not from setSizes, so the sizes set while
    // building are not stored as the user's choice.
    for (QSplitter *splitter : {m_columns, m_rows})
        connect(splitter, &QSplitter::splitterMoved, this, &ScenariosTab::remember_splitters);
    // A fresh run and a resumed one are wired alike, so both end in the same way. A stopped run
    // has no handler of its own here beyond the refresh and the clearing of the progress pane.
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
    connect(m_discovery, &LatestOnlyJob::result_ready, this, &ScenariosTab::on_workflows_found);
    connect(m_discovery, &LatestOnlyJob::failed, this, [this](const QString &message) {
        m_log->append_line(u"Could not look for compatible workflows: "_s + message);
    });
    connect(m_unfinished_run, &LatestOnlyJob::result_ready, this, [this](const QVariant &result) {
        m_resume_checkpoint = result.toString();
        // During a run the button may be serving as Stop for the resumed run, so its state is left
        // alone. The checkpoint is stored all the same, and refresh_resume looks again when the
        // run ends.
        if (!running())
            m_resume->setEnabled(!m_resume_checkpoint.isEmpty());
    });
}

// Opens the document of the last session, or a default one, and shows it in the page.
void ScenariosTab::start_up()
{
    // Setting the fields fires their change signals. With this flag up save_state returns at once,
    // so opening the page writes nothing back.
    m_restoring = true;
    // Set before the last file is tried, so there is a usable document when no path is stored, the
    // file is gone or loading fails.
    m_project = default_scenario_project(store().get_string(keys::settings::SELECTED_WAN22_MODEL));
    const QString last = store().get_string(key::LAST_SCENARIO_PATH);
    if (!last.isEmpty() && QFileInfo(last).isFile()) {
        try {
            // If load_scenario throws, the assignment does not happen and the default project
            // stays.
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
    // Callers set m_restoring first. Otherwise this setText would run save_state, which copies the
    // old width, frame count and check boxes, still on the page, over the new m_project before
    // they are filled.
    m_name->setText(m_project.name);
    m_name->setCursorPosition(0); // a long name shows its start
    m_run_encode->setChecked(m_project.run_encode_after);
    m_play_sound->setChecked(m_project.play_sound_at_end);
    m_width->setText(QString::number(m_project.width));
    m_height->setText(QString::number(m_project.height));
    m_frames->setText(QString::number(m_project.frame_count));
    m_fps->setText(QString::number(m_project.fps));
    // Comes after the number fields, because follow_preset is connected to them and sees states in
    // which some numbers are new and others old. Selecting last makes the complete set decide.
    select_project_preset();
    refresh_duration();
}

// Copies the page into m_project in two parts: the scenario-wide fields on each call, the events
// only when the panels can be relied on. take_edits passes force_events to read the panels even
// while m_refreshing is set.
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
    // While the event list is being rebuilt the panels may not match the document, and reading
    // them would lose events.
    if (m_refreshing && !force_events)
        return;
    // The panels hold the events' edits; while the workflows are looked for there are none, and the
    // document's events are what they were.
    if (m_discovering)
        return;
    // The events are rebuilt from the panels alone, in panel order. Each event therefore needs its
    // panel in m_event_widgets by now; one without a panel would drop out of the document here.
    m_project.events.clear();
    m_project.selected_source_images.clear();
    for (ScenarioEventWidget *widget : m_event_widgets) {
        m_project.events.push_back(widget->to_event());
        // Events without an image add nothing, and repeats are kept: three events with the images
        // a.png, none and a.png give a list holding a.png twice.
        if (!m_project.events.back().image_path.isEmpty())
            m_project.selected_source_images << m_project.events.back().image_path;
    }
}

// Brings m_project up to date, then writes it to its own file or, without one, to the draft. The
// path written is remembered so that start_up can reopen it.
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
        // The settings are left as they were, so the remembered path still names the last document
        // that was written.
        return;
    }
    // These values are put into the store first, and the one save_settings call below writes them
    // together.
    store().set(key::LAST_SCENARIO_PATH, u8(written), false);
    store().set(key::RUN_ENCODE_AFTER_DEFAULT, m_run_encode->isChecked(), false);
    store().set(key::PLAY_SOUND_AT_END_DEFAULT, m_play_sound->isChecked(), false);
    save_settings();
    refresh_resume();
}

// A failed write goes to the log and no further. It is called from slots, and an exception must
// not travel through Qt's event loop. Callers are not told of the failure.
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

// The result is ignored on purpose: having no draft file is an ordinary case.
void ScenariosTab::remove_draft()
{
    QFile::remove(scenario_draft_path());
}

void ScenariosTab::show_status(const QString &text)
{
    m_status->setText(text);
}

// ---- Files

void ScenariosTab::new_scenario()
{
    // Raised before m_project changes and lowered after the last refresh, so no autosave can mix
    // the old fields with the new document.
    m_restoring = true;
    ScenarioProject fresh = default_scenario_project(store().get_string(keys::settings::SELECTED_WAN22_MODEL));
    // Read from the boxes before fill_fields overwrites them; these two choices carry over from
    // the previous document to the new one.
    fresh.run_encode_after = m_run_encode->isChecked();
    fresh.play_sound_at_end = m_play_sound->isChecked();
    m_project = std::move(fresh);
    // Both values refer to the document being left. A waiting id kept here would aim the next
    // thumbnail click at an event that is no longer open.
    m_selected_image.clear();
    m_waiting_event_id.clear();
    fill_fields();
    refresh_thumbnails();
    refresh_events();
    m_restoring = false;
    remove_draft();
    // With no path remembered, the next start opens a default project.
    store().set(key::LAST_SCENARIO_PATH, "", false);
    save_settings();
    show_status(u"New scenario started."_s);
    // Called without a path, which puts the list back on its first entry, as the new document has
    // no file.
    refresh_saved_list();
}

void ScenariosTab::save_scenario_file()
{
    // Takes what the fields and panels show now, including edits whose autosave failed.
    sync_project_from_ui();
    QString written;
    try {
        written = save_scenario(m_project);
    } catch (const Error &e) {
        show_refusal(m_status, m_log, e.message());
        return;
    }
    // Reached only after a successful save. Until then the draft may be the sole copy of the work
    // on disk.
    remove_draft();
    store_last_scenario_path(written);
    show_status(u"Saved scenario: "_s + QFileInfo(written).fileName());
    refresh_saved_list(written);
}

void ScenariosTab::save_scenario_as()
{
    sync_project_from_ui();
    // The dialog opens in the folder of the document's own file, or in the home folder when it has
    // none.
    const QString start =
        m_project.current_path.isEmpty() ? QDir::homePath() : QFileInfo(m_project.current_path).absolutePath();
    const QString chosen =
        FileDialog::get_save_file_name(this, u"Save scenario as"_s, start, u"Scenario JSON (*.json)"_s);
    // An empty name means the dialog was cancelled; nothing is written and the remembered path
    // stays.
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
        // Clearing and refilling would otherwise fire currentIndexChanged for states in between.
        // The blocker ends with this scope, and update_saved_buttons is then called by hand once
        // the selection is final.
        const QSignalBlocker block(m_saved);
        m_saved->clear();
        m_saved->addItem(u"Select saved scenario..."_s, QString());
        for (const SavedScenarioEntry &entry : saved_scenario_entries(paths().scenarios_dir, scenario_draft_path()))
            m_saved->addItem(entry.label, entry.path);
        const QString wanted = same_file(select_path);
        // Starts at 1 to pass over the prompt entry. If nothing matches, or no path was given, the
        // box stays on that entry. With a, b and c listed and b wanted, item 2 is selected.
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
    // The prompt entry holds an empty path, so Load and Delete are off while it is selected.
    const bool has_path = !m_saved->currentData().toString().isEmpty();
    m_load->setEnabled(has_path);
    m_delete->setEnabled(has_path);
}

void ScenariosTab::load_selected_scenario()
{
    const QString path = m_saved->currentData().toString();
    if (path.isEmpty())
        return;
    // Read into a local first; m_project is replaced only once loading has succeeded.
    ScenarioProject loaded;
    try {
        loaded = load_scenario(path);
    } catch (const Error &e) {
        // The open document stays as it was.
        show_refusal(m_status, m_log, u"Could not load scenario: "_s + e.message());
        return;
    }
    apply_scenario_size_defaults(loaded);
    // The same sequence as in new_scenario: flag up, document replaced, fields and lists rebuilt,
    // flag down.
    m_restoring = true;
    m_project = std::move(loaded);
    m_selected_image.clear();
    m_waiting_event_id.clear();
    fill_fields();
    refresh_thumbnails();
    refresh_events();
    m_restoring = false;
    // The draft belonged to the document just replaced, and the loaded one has a file of its own
    // to autosave into.
    remove_draft();
    store_last_scenario_path(path);
    show_status(u"Loaded scenario: "_s + QFileInfo(path).fileName());
    refresh_saved_list(path);
}

void ScenariosTab::delete_selected_scenario()
{
    const QString path = m_saved->currentData().toString();
    // The file is checked again because it may have gone since the list was filled. The working
    // draft is refused as well, whatever the list offers.
    if (path.isEmpty() || !QFileInfo(path).isFile() || same_file(path) == same_file(scenario_draft_path()))
        return;
    if (!Question::ask_yes_no(this, u"Delete scenario"_s, u"Delete saved scenario '%1'?"_s.arg(m_saved->currentText())))
        return;
    QFile file(path);
    if (!file.remove()) {
        show_status(u"Could not delete scenario: "_s + file.errorString());
        // The file is still there, so the open document, the remembered path and the list are left
        // alone.
        return;
    }
    // Clearing the path has to come before save_state: with the old path still set, the autosave
    // would write the deleted file again. Without it, the document goes to the draft.
    if (same_file(path) == same_file(m_project.current_path)) {
        // The open document lives on as an unsaved one.
        m_project.current_path.clear();
        save_state();
        // save_state has already stored this path if it succeeded. Setting it again covers a
        // failed draft save, after which the setting would still name the deleted file.
        store().set(key::LAST_SCENARIO_PATH, u8(scenario_draft_path()), false);
    } else if (same_file(store().get_string(key::LAST_SCENARIO_PATH)) == same_file(path)) {
        store().set(key::LAST_SCENARIO_PATH, "", false);
    }
    // Needed even after save_state, which saved the settings before the last change to the path.
    save_settings();
    refresh_saved_list();
    // Drops the last suffix only, so scene.v2.json is reported as scene.v2.
    show_status(u"Deleted scenario: "_s + QFileInfo(path).completeBaseName());
}

} // namespace quorrin
