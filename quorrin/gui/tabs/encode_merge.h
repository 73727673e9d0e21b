#pragma once

// The Encode Merge tab: the controls of the encode_merge settings section, saved on every change,
// and the Process/Stop button that runs the pipeline of quorrin/encode_merge_pipeline.h in a TabJob.

#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QVariant>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorrin {

class JobControl;
class LogPanel;
class PathPicker;

class EncodeMergeTab : public TabPage {
    Q_OBJECT
public:
    explicit EncodeMergeTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a folder (or a file's folder) here: an existing folder becomes the source
    // folder and is saved; anything else changes nothing.
    void load_organizer_folder(const QString &folder) override;

    // The Source folder field; the Scenarios tab fills it before it starts a run.
    PathPicker *source() const { return m_source; }
    QPushButton *process_button() const { return m_process; }
    LogPanel *log_panel() const { return m_log; }
    QLabel *status_label() const { return m_status; }
    // True while a run's job is working.
    bool running() const;

public Q_SLOTS:
    // Starts a run, or asks the running one to stop.
    void on_process();
    // Writes every control into the encode_merge section and saves the settings file.
    void save_state();

private:
    void build();
    void connect_changes();
    void on_field_changed();
    void on_wiggle_edited();
    void on_preset_changed(const QString &preset);
    void fill_wiggle(const QString &cam_motion, const QString &s_wiggle, const QString &mode);
    void on_job_progress(int percent, const QString &text);
    void on_job_succeeded(const QVariant &result);

    PathPicker *m_source = nullptr;
    PathPicker *m_audio = nullptr;
    QLineEdit *m_width = nullptr;
    QLineEdit *m_height = nullptr;
    QLineEdit *m_fps = nullptr;
    QLineEdit *m_cross_x = nullptr;
    QLineEdit *m_truncate = nullptr;
    QLineEdit *m_cam_motion = nullptr;
    QLineEdit *m_s_wiggle = nullptr;
    QComboBox *m_mode = nullptr;
    QComboBox *m_preset = nullptr;
    QComboBox *m_brand = nullptr;
    QComboBox *m_intro = nullptr;
    QLineEdit *m_title = nullptr;
    QPushButton *m_process = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    LogPanel *m_log = nullptr;

    JobControl *m_control = nullptr;
    // Controls are being filled by the tab itself (a preset, or Custom restoring its values): the
    // manual-edit rule and the per-field saving stay quiet until the fill is done.
    bool m_filling = false;
    // The manual-edit rule is switching the preset box to Custom: the box must not refill.
    bool m_switching_to_custom = false;
};

} // namespace quorrin
