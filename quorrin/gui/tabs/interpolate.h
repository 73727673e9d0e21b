#pragma once

// The Interpolate tab: File or Folder mode, the retiming and resizing fields kept in step with each
// other, a live explanation of what the settings will do, and the Process/Stop button that runs the
// pipeline of quorrin/engine/video/interpolate_pipeline.h in a TabJob under a JobControl. The sample video is probed
// and its preview (or the folder's mosaic of first frames) grabbed in the background, once typing in the path field
// pauses; only the newest result is shown.

#include "quorrin/engine/media/media.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace quorrin {

class JobControl;
class LatestOnlyJob;
class PathPicker;

class InterpolateTab : public TabPage {
    Q_OBJECT
public:
    // How long the path field must rest before the sample is probed.
    static constexpr int LOAD_DELAY_MS = 300;
    static constexpr int MOSAIC_COLUMNS = 6;

    explicit InterpolateTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a video here: an existing file switches to File mode, fills the path and
    // loads it; anything else changes nothing.
    void load_organizer_video(const QString &video) override;

    QComboBox *mode_box() const { return m_mode; }
    PathPicker *path() const { return m_path; }
    QLabel *info_label() const { return m_info; }
    QPlainTextEdit *explanation() const { return m_explanation; }
    QPushButton *process_button() const { return m_process; }
    QLabel *status_label() const { return m_status; }
    QLabel *preview_label() const { return m_preview; }
    QScrollArea *mosaic() const { return m_mosaic; }
    // The sample's probe, when one is loaded.
    const std::optional<VideoInfo> &sample_info() const { return m_sample; }
    // True while a run's job is working.
    bool running() const;
    // True while the sample load or a preview grab waits or runs.
    bool loading() const;

public Q_SLOTS:
    // Starts a run, or asks the running one to stop.
    void on_process();
    // Writes every control into the interpolate section and saves the settings file.
    void save_state();

private:
    void build();
    void connect_changes();
    void apply_mode();
    void on_mode_changed();
    void on_path_changed();
    // Probes the sample of the current mode and path in the background; with now, without the pause.
    void load_source(bool now);
    void apply_source(const QVariant &result);
    void update_explanation();
    void update_preview_area(const QString &sample, const QStringList &videos);
    void show_previews(const QVariant &result);

    void on_duration_edited();
    void on_speed_edited();
    void on_width_edited();
    void on_height_edited();
    void on_resize_edited();
    void output_change();
    // Writes a field without its change handling recalculating anything.
    void set_synced(QLineEdit *field, const QString &text);

    void on_job_succeeded(const QVariant &result);

    QComboBox *m_mode = nullptr;
    PathPicker *m_path = nullptr;
    QLabel *m_info = nullptr;
    QLineEdit *m_duration = nullptr;
    QLineEdit *m_speed = nullptr;
    QLineEdit *m_fps = nullptr;
    QLineEdit *m_width = nullptr;
    QLineEdit *m_height = nullptr;
    QLineEdit *m_resize = nullptr;
    QCheckBox *m_lock = nullptr;
    QPlainTextEdit *m_explanation = nullptr;
    QPushButton *m_process = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_preview = nullptr;
    QScrollArea *m_mosaic = nullptr;
    QList<QLabel *> m_thumbs;
    // Counts preview-area rebuilds; grabbed frames of an earlier rebuild are dropped.
    int m_preview_generation = 0;

    std::optional<VideoInfo> m_sample;
    double m_aspect = 1.0;
    // Set while the tab writes a field itself, so that the write does not recalculate further.
    bool m_syncing = false;
    // Set while the Organizer's video is put into the controls (one load follows, not one per field).
    bool m_routing = false;

    LatestOnlyJob *m_load_job = nullptr;
    LatestOnlyJob *m_preview_job = nullptr;
    JobControl *m_control = nullptr;
};

} // namespace quorrin
