#pragma once

// The Encode Brand tab: the controls of the encode_brand settings section, saved on every change,
// and the Process/Stop button that runs the branding pipeline of
// quorrin/engine/video/encode_brand_pipeline.h in a TabJob under a JobControl.

#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QVariant>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quorrin {

class JobControl;
class LogPanel;
class PathPicker;

class EncodeBrandTab : public TabPage {
    Q_OBJECT
public:
    // The brand list is read from the brand overlay folder here; kits added later appear after the
    // next start.
    explicit EncodeBrandTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a video here: an existing file goes into the Video field and is saved;
    // anything else changes nothing.
    void load_organizer_video(const QString &file) override;

    PathPicker *video() const { return m_video; }
    QComboBox *brand() const { return m_brand; }
    QPushButton *process_button() const { return m_process; }
    LogPanel *log_panel() const { return m_log; }
    QLabel *status_label() const { return m_status; }
    // True while a run's job is working.
    bool running() const;

public Q_SLOTS:
    // Starts a run, or asks the running one to stop.
    void on_process();
    // Writes every control into the encode_brand section and saves the settings file.
    void save_state();

private:
    void build();
    void on_job_progress(int percent, const QString &text);
    void on_job_succeeded(const QVariant &result);

    PathPicker *m_video = nullptr;
    QComboBox *m_brand = nullptr;
    QCheckBox *m_logo = nullptr;
    QCheckBox *m_watermark = nullptr;
    QCheckBox *m_3d = nullptr;
    QPushButton *m_process = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    LogPanel *m_log = nullptr;

    JobControl *m_control = nullptr;
};

} // namespace quorrin
