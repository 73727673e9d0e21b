#pragma once

// The Scenarios tab: one open scenario document, autosaved on every change into its own file or, while
// it has none, into the working draft; image folders shown as thumbnails; the scenario-wide render
// settings with presets and correction hints; the event list editor; the saved-scenario list; and the
// Run/Stop button that renders the scenario in a TabJob and can then ask the window to have Encode Merge
// merge this run's clips (MainWindow::route_to; the page knows no other page).
// The rules behind it live in quorrin/engine/scenarios/scenario_editor.h.

#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <vector>

class QCheckBox;
class QComboBox;
class QEvent;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QSplitter;
class QVBoxLayout;

namespace quorrin {

class ImageThumb;
class JobControl;
class LatestOnlyJob;
class LogPanel;
class RenderProgressPane;
class ScenarioEventWidget;
class ThumbnailLoader;
struct EventEdit;

class ScenariosTab : public TabPage {
    Q_OBJECT
public:
    explicit ScenariosTab(SettingsStore &store, QWidget *parent = nullptr);

    // An existing image file chosen in the Organizer becomes a new event, as a double-clicked thumbnail.
    void load_organizer_image(const QString &file) override;

    const ScenarioProject &project() const { return m_project; }
    const std::vector<WorkflowInfo> &workflows() const { return m_workflows; }
    // True while the compatible workflows are being looked for (when the page is built and after
    // Refresh Workflows): reading every workflow file of a large installation takes a while, so it
    // runs on a worker thread, and the event panels, which offer the workflows, are built once the
    // list is known.
    bool discovering_workflows() const { return m_discovering; }
    const QList<ScenarioEventWidget *> &event_widgets() const { return m_event_widgets; }
    // The thumbnails built so far (a large folder is built over several turns of the event loop).
    QList<ImageThumb *> thumbnails() const;
    ThumbnailLoader *thumbnail_loader() const { return m_loader; }
    QScrollArea *event_scroll_area() const { return m_events_scroll; }
    QLabel *status_label() const { return m_status; }
    LogPanel *log_panel() const { return m_log; }
    RenderProgressPane *render_progress() const { return m_render_progress; }
    QPushButton *run_button() const { return m_run; }
    // Enabled when the open scenario has an unfinished run it can continue (looked up in the background
    // after every change).
    QPushButton *resume_button() const { return m_resume; }
    const QString &selected_image() const { return m_selected_image; }
    bool running() const;
    // Client poll interval and clock of the runs this tab starts (tests shorten them).
    void set_runner_options(const ScenarioRunnerOptions &options) { m_runner_options = options; }

public Q_SLOTS:
    // Autosave: the fields into the document, then the document into its file or the working draft.
    void save_state();

    void new_scenario();
    void save_scenario_file();
    void save_scenario_as();
    void load_selected_scenario();
    void delete_selected_scenario();
    void run_or_stop();
    // Continues the newest unfinished run of the open scenario, or stops the resumed run.
    void resume_or_stop();
    void add_image_folder();
    void refresh_workflows();
    void switch_direction();

    // Event list operations; each takes the panels' edits first and autosaves after a change.
    void refresh_events(const QString &focus_id = {}, int direction = 0);
    void select_image(const QString &image_path);
    // Deferred to the next turn of the event loop (it is called from inside a mouse event).
    void add_event_from_image(const QString &image_path, const QString &after_id = {});
    void add_previous_last_frame_event(const QString &source_id);
    void begin_change_scene_image(const QString &event_id);
    void replace_scene_image(const QString &event_id, const QString &image_path);
    void remove_event(const QString &event_id);
    void duplicate_event(const QString &event_id);
    void move_event(const QString &event_id, int direction);

private:
    // The page and its document (scenarios.cpp).
    void build();
    void connect_changes();
    void start_up();
    void sync_project_from_ui(bool force_events = false);
    void take_edits() { sync_project_from_ui(true); }
    void fill_fields();
    void show_status(const QString &text);
    void store_last_scenario_path(const QString &path);
    void save_settings();
    void remove_draft();
    void refresh_saved_list(const QString &select_path = {});
    void update_saved_buttons();

    // The file and run rows, the render settings panel (scenarios_toolbar.cpp).
    void build_toolbar(QVBoxLayout *layout);
    QWidget *build_settings_row();
    void select_project_preset();
    void refresh_duration();
    void show_correction_hints();
    void apply_recommended_preset(int index);
    // Shows "Custom settings" once the fields no longer hold the values of the preset shown.
    void follow_preset();

    // The image column (scenarios_images.cpp).
    QWidget *build_left_column();
    void refresh_thumbnails();
    void add_thumbnail_slice();
    void on_thumbnail_ready(const QString &path, const QImage &image);

    // The event list (scenarios_events.cpp).
    QWidget *build_right_column();
    void discover_workflows();
    void on_workflows_found(const QVariant &result);
    void finish_edit(const EventEdit &edit, int direction = 0);

    // The run area, the log and the splitters (scenarios_log.cpp).
    QWidget *build_log_area();
    // Folds the log to one line (its newest message) or gives it back its height; remembered.
    void set_log_collapsed(bool collapsed);
    // Shows the log or its one line as m_log_collapsed says, and sizes the splitter's panes to match.
    void apply_log_fold();
    void restore_log_height();
    void show_newest_log_line();
    // Stores the thumbnail column's width and the log's height after the user moved a splitter.
    void remember_splitters();
    // Places the remembered log height once the splitter has its first real size.
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Running (scenarios_run.cpp).
    void refresh_resume();
    void on_run_progress(int percent, const QString &text);
    void on_run_failed(const QString &message);
    void on_run_succeeded(const QVariant &result);
    void hand_over_to_encode_merge(const ScenarioRunResult &result);

    ScenarioProject m_project;
    std::vector<WorkflowInfo> m_workflows;
    QString m_selected_image;
    QString m_waiting_event_id; // the event whose image the next thumbnail click replaces
    QList<ScenarioEventWidget *> m_event_widgets;
    ScenarioRunnerOptions m_runner_options;
    // Set while the tab fills its own fields, so their change signals do not save.
    bool m_restoring = false;
    // Set while the event list is rebuilt.
    bool m_refreshing = false;

    QPushButton *m_new = nullptr;
    QLineEdit *m_name = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_save_as = nullptr;
    QComboBox *m_saved = nullptr;
    QPushButton *m_load = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_refresh_workflows = nullptr;
    QCheckBox *m_run_encode = nullptr;
    QCheckBox *m_play_sound = nullptr;
    QPushButton *m_run = nullptr;
    QPushButton *m_resume = nullptr;
    QPushButton *m_add_folder = nullptr;
    QLabel *m_folders_label = nullptr;
    QScrollArea *m_thumbs_scroll = nullptr;
    QWidget *m_thumbs_container = nullptr;
    QVBoxLayout *m_thumbs_layout = nullptr;
    QComboBox *m_preset = nullptr;
    QLineEdit *m_width = nullptr;
    QLineEdit *m_height = nullptr;
    QLineEdit *m_frames = nullptr;
    QLineEdit *m_fps = nullptr;
    QLabel *m_duration = nullptr;
    QPushButton *m_switch = nullptr;
    QScrollArea *m_events_scroll = nullptr;
    QWidget *m_events_container = nullptr;
    QVBoxLayout *m_events_layout = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    LogPanel *m_log = nullptr;
    QToolButton *m_fold_log = nullptr;
    QLabel *m_log_line = nullptr; // the folded log
    // The row of the progress bar, status and log; its right end is free for a small pane about the
    // render in progress.
    QHBoxLayout *m_run_area = nullptr;
    QSplitter *m_columns = nullptr; // thumbnails | events
    QSplitter *m_rows = nullptr;    // everything above | progress and log
    int m_log_height = 0;           // the height of the progress row and log when the log is not folded
    bool m_log_collapsed = false;
    bool m_rows_placed = false;
    RenderProgressPane *m_render_progress = nullptr;

    ThumbnailLoader *m_loader = nullptr;
    // Images of the folders whose thumbnails are still to be built, and the turn that builds the next few.
    QStringList m_pending_thumbnails;
    QTimer m_thumbnail_timer;
    static constexpr int THUMBNAIL_SLICE = 10;
    JobControl *m_control = nullptr;
    JobControl *m_resume_control = nullptr;
    LatestOnlyJob *m_unfinished_run = nullptr;
    LatestOnlyJob *m_discovery = nullptr;
    bool m_discovering = false;
    QLabel *m_discovery_note = nullptr; // in the event list while the workflows are looked for
    QString m_resume_checkpoint;        // what Resume continues; empty when there is nothing to continue
};

} // namespace quorrin
