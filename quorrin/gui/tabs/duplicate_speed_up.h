#pragma once

// The Duplicate Speed Up tab: the controls of the duplicate_speed_up settings section, saved on every
// change; the Duplicate/Stop button that runs the pipeline of
// quorrin/engine/video/duplicate_speed_up_pipeline.h in a TabJob under a JobControl; Revert; and a preview of the
// folder's first clip, grabbed in the background once typing in the Folder field pauses.

#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QVariant>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorrin {

class JobControl;
class LatestOnlyJob;
class PathPicker;

class DuplicateSpeedUpTab : public TabPage {
    Q_OBJECT
public:
    // How long the Folder field must rest before its preview is grabbed.
    static constexpr int PREVIEW_DELAY_MS = 300;

    explicit DuplicateSpeedUpTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a folder (or a file's folder) here: an existing folder becomes the Folder
    // field's text, is saved and previewed; anything else changes nothing.
    void load_organizer_folder(const QString &folder) override;

    PathPicker *folder() const { return m_folder; }
    QPushButton *duplicate_button() const { return m_duplicate; }
    QPushButton *revert_button() const { return m_revert; }
    QLabel *status_label() const { return m_status; }
    QLabel *preview_label() const { return m_preview; }
    // True while a run's job is working.
    bool running() const;
    // True while a preview waits for the pause in typing or is being grabbed.
    bool preview_pending() const;

public Q_SLOTS:
    // Starts a run, or asks the running one to stop.
    void on_duplicate();
    // Undoes the numbering of the folder (see duplicate_speed_up::revert_folder).
    void on_revert();
    // Writes every control into the duplicate_speed_up section and saves the settings file.
    void save_state();

private:
    void build();
    void on_folder_changed();
    // Lists the folder and grabs its first clip in the background; with now, without the pause. With
    // announce the status line then names the clip.
    void refresh_preview(bool now = false, bool announce = true);
    void show_preview(const QVariant &result);
    void on_job_succeeded(const QVariant &result);

    PathPicker *m_folder = nullptr;
    QLineEdit *m_duplicates = nullptr;
    QLineEdit *m_speed_up = nullptr;
    QLineEdit *m_final = nullptr;
    QLineEdit *m_final_speed = nullptr;
    QLineEdit *m_top = nullptr;
    QLineEdit *m_bottom = nullptr;
    QLineEdit *m_left = nullptr;
    QLineEdit *m_right = nullptr;
    QPushButton *m_duplicate = nullptr;
    QPushButton *m_revert = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_preview = nullptr;

    JobControl *m_control = nullptr;
    LatestOnlyJob *m_preview_job = nullptr;
};

} // namespace quorrin
