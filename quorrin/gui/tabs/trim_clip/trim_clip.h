#pragma once

// The Trim Clip tab: step through a video frame by frame, choose a range on the timeline, and cut
// that range into a new file without re-encoding or export the current frame as a JPEG.
//
// Nothing slow runs on the GUI thread: the check and probe of a load, every preview grab, the trim
// and the frame export each run in a TabJob. Loads and grabs go through a LatestOnlyJob each (only
// the newest request's result is applied); the trim and the export each have a JobControl that holds
// the window's busy lock with the button that started them turned into Stop. A tab destroyed while
// any of them runs stops them and waits for their threads to end.

#include "quorrin/engine/media/media.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace quorrin {

class JobControl;
class LatestOnlyJob;
class PathPicker;
class TrimRangeSlider;

class TrimClipTab : public TabPage {
    Q_OBJECT
public:
    explicit TrimClipTab(SettingsStore &store, QWidget *parent = nullptr);
    ~TrimClipTab() override;

    // The Organizer hands a video here: an existing file goes into the Video field and is loaded at
    // once; anything else changes nothing.
    void load_organizer_video(const QString &file) override;

    PathPicker *video() const { return m_video; }
    TrimRangeSlider *timeline() const { return m_timeline; }
    QLabel *frame_label() const { return m_frame_label; }
    QLabel *preview() const { return m_preview; }
    QPushButton *trim_button() const { return m_trim; }
    QPushButton *export_button() const { return m_export; }
    // The probe of the loaded video, or nothing before the first successful load.
    const std::optional<VideoInfo> &loaded() const { return m_info; }
    // True while a load, a preview grab, a trim or an export is working.
    bool busy() const;

public Q_SLOTS:
    // Loads the video named in the Video field (the probe runs in the background).
    void load_video();
    void on_trim();
    void on_export_frame();

private:
    void build();
    void on_range_changed(int start, int end);
    void on_position_changed(int current);
    void update_frame_label();
    // Writes the settings file now, or once the running handle drag ends.
    void save_soon();
    void save_now();
    // Checks and probes the Video field's path in the background, after the typing pause or at once.
    void request_load(bool now);
    void on_load_result(const QVariant &result);
    // A load that failed: the previous video is unloaded, Trim and Export are disabled and the frame
    // label says why ("Could not read {file name}: {reason}").
    void on_load_failed(const QString &message);
    void clear_loaded();
    void update_actions();
    void on_loaded(const VideoInfo &info);
    // Grabs the current frame in the background, after the position pause or at once.
    void request_preview(bool now);
    void on_preview_result(const QVariant &result);
    // Starts the trim or the export through control: button becomes Stop, the window and the timeline
    // are locked, the label shows progress. run receives the job's three callables and returns the
    // written file's path.
    void start_output_job(JobControl *control, const QString &name,
                          std::function<QString(CancelFlag &, const LogFn &, const ProgressFn &)> run);
    // After a trim or export ended, however it ended.
    void end_output_job();

    PathPicker *m_video = nullptr;
    QPushButton *m_trim = nullptr;
    QPushButton *m_export = nullptr;
    QPushButton *m_first = nullptr;
    QPushButton *m_previous = nullptr;
    QPushButton *m_next = nullptr;
    QPushButton *m_last = nullptr;
    TrimRangeSlider *m_timeline = nullptr;
    QLabel *m_frame_label = nullptr;
    QLabel *m_preview = nullptr;

    LatestOnlyJob *m_loader = nullptr;
    LatestOnlyJob *m_previewer = nullptr;
    JobControl *m_trim_control = nullptr;
    JobControl *m_export_control = nullptr;

    std::optional<VideoInfo> m_info;
    bool m_applying_load = false; // the tab is moving the timeline to a new video
    bool m_save_pending = false;  // values changed during a drag, not yet written
};

} // namespace quorrin
