/*
 * Runs the frame-by-frame page on which a video is probed, cut to a range or has one frame
 * exported. A path from the field, the settings or the Organizer goes through request_load to a
 * background probe, and on_load_result then either fills m_info and the timeline or unloads both.
 * Timeline moves update the settings store, the label and the debounced preview; trim and export
 * copy the current values into a job whose outcome lands in the frame label. m_info decides what
 * is allowed: while it is empty the action buttons are disabled and preview requests end at once.
 * Widgets and m_loader must exist before the stored video is loaded, which is why the constructor
 * does that last.
 */
#include "quorrin/gui/tabs/trim_clip/trim_clip.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/trim_clip.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/tabs/trim_clip/trim_range_slider.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/video_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace key = keys::trim_clip;

// The job's log lines go to the application log: the tab has no log pane of its own.
LogFn application_log()
{
    // The line is passed as an argument and not as the format string, so braces in a file name are
    // logged as they stand.
    return [](const QString &line) { get_logger("trim_clip")->info("{}", line); };
}

// What a background load found: whether the path names a file and, when it does, its probe.
struct TrimLoad {
    QString path;
    // When this stays false no probe is run and info stays empty.
    bool is_file = false;
    std::optional<VideoInfo> info;
};

} // namespace

} // namespace quorrin

// The macro specializes a Qt template and has to stand at global scope, hence the namespace closed
// above and reopened below. It comes before the first use of TrimLoad in a QVariant.
Q_DECLARE_METATYPE(quorrin::TrimLoad)

namespace quorrin {

TrimClipTab::TrimClipTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    build();
    // m_info is still empty here, so this disables all six buttons until a load succeeds.
    update_actions();

    // The loader and the previewer are separate, so a newer preview request never displaces a
    // pending load, and the reverse.
    m_loader = new LatestOnlyJob(u"get_video_info"_s, trim_clip::DEBOUNCE_MS, this);
    connect(m_loader, &LatestOnlyJob::failed, this, &TrimClipTab::on_load_failed);
    connect(m_loader, &LatestOnlyJob::result_ready, this, &TrimClipTab::on_load_result);
    m_previewer = new LatestOnlyJob(u"grab_video_frame"_s, trim_clip::DEBOUNCE_MS, this);
    connect(m_previewer, &LatestOnlyJob::result_ready, this, &TrimClipTab::on_preview_result);
    // No status line and no log panel: outcomes go to the frame label (see start_output_job) and the
    // job's lines to the application log.
    m_trim_control =
        new JobControl(this, m_trim, nullptr, nullptr, {.action = u"Trim clip"_s, .action_icon = u"trim"_s});
    m_export_control =
        new JobControl(this, m_export, nullptr, nullptr, {.action = u"Export frame"_s, .action_icon = u"export"_s});
    // Both controls share these handlers; control is captured by value so that the success text
    // can tell a trim from an export. Whichever way a job ends, end_output_job must run, or the
    // timeline stays disabled.
    for (JobControl *control : {m_trim_control, m_export_control}) {
        connect(control, &JobControl::succeeded, this, [this, control](const QVariant &result) {
            end_output_job();
            const QString done = control == m_trim_control ? u"Trim complete: "_s : u"Frame export complete: "_s;
            m_frame_label->setText(done + QDir::toNativeSeparators(result.toString()));
        });
        connect(control, &JobControl::failed, this, [this](const QString &message) {
            end_output_job();
            m_frame_label->setText(u"Failed: "_s + message);
        });
        connect(control, &JobControl::stopped, this, [this] {
            end_output_job();
            m_frame_label->setText(QString::fromUtf16(STOPPED_TEXT));
        });
    }

    // Each edit asks for a load after the typing pause. A half-typed path that names no file
    // therefore unloads the current video once the pause is over.
    connect(m_video->edit(), &QLineEdit::textChanged, this, [this] { request_load(false); });
    // Enter or leaving the field loads without waiting for the pause.
    connect(m_video->edit(), &QLineEdit::editingFinished, this, &TrimClipTab::load_video);
    connect(m_trim, &QPushButton::clicked, this, &TrimClipTab::on_trim);
    connect(m_export, &QPushButton::clicked, this, &TrimClipTab::on_export_frame);
    connect(m_first, &QPushButton::clicked, this, [this] { m_timeline->setCurrentValue(0); });
    // The step is clamped to the range: at frame 0 the request is max(0, -1) = 0, so the position
    // stays put.
    connect(m_previous, &QPushButton::clicked, this,
            [this] { m_timeline->setCurrentValue(std::max(m_timeline->minimum(), m_timeline->current() - 1)); });
    // With a maximum of 99, a step from frame 99 asks for min(99, 100) = 99.
    connect(m_next, &QPushButton::clicked, this,
            [this] { m_timeline->setCurrentValue(std::min(m_timeline->maximum(), m_timeline->current() + 1)); });
    connect(m_last, &QPushButton::clicked, this, [this] { m_timeline->setCurrentValue(m_timeline->maximum()); });
    connect(m_timeline, &TrimRangeSlider::rangeChanged, this, &TrimClipTab::on_range_changed);
    connect(m_timeline, &TrimRangeSlider::positionChanged, this, &TrimClipTab::on_position_changed);
    // save_soon holds back writes while a handle is dragged; this writes the final values once.
    connect(m_timeline, &TrimRangeSlider::dragFinished, this, [this] {
        if (m_save_pending)
            save_now();
    });

    // The stored video is loaded at start-up; the check and the probe run in the background.
    const QString stored = store.get_string(key::VIDEO_PATH);
    if (!stored.isEmpty()) {
        // A textChanged from this call only queues a debounced request; the immediate one made
        // next is newer, so its result is the one applied.
        m_video->setText(stored);
        load_video();
    }
}

TrimClipTab::~TrimClipTab()
{
    // A drag that never ended (the window closed under the mouse) still keeps its values. The jobs
    // are stopped and waited for by their LatestOnlyJob and JobControl owners, children of this page.
    if (m_save_pending)
        save_now();
}

void TrimClipTab::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_video = new PathPicker(u"Video:"_s, PathPicker::Mode::File, this);
    m_video->setObjectName(u"video"_s);
    m_video->setToolTip(u"Video file to inspect, trim, or export a frame from."_s);
    layout->addWidget(m_video);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    // Each call appends to the same row, so the order of the calls below is the order of the
    // buttons from left to right.
    const auto button = [&](const QString &name, const QString &text, const QString &icon, const QString &tooltip) {
        QPushButton *b = make_button(text, icon, this);
        b->setObjectName(name);
        b->setToolTip(tooltip);
        buttons->addWidget(b);
        return b;
    };
    m_trim = button(u"trim"_s, u"Trim clip"_s, u"trim"_s,
                    u"Create a new clip from the green start handle to the purple end handle."_s);
    m_export = button(u"export_frame"_s, u"Export frame"_s, u"export"_s,
                      u"Export the currently selected frame as a still image."_s);
    m_first = button(u"first"_s, u"<<"_s, u"previous"_s, u"Jump to the first frame."_s);
    m_previous = button(u"previous"_s, u"<"_s, u"previous"_s, u"Move one frame backward."_s);
    m_next = button(u"next"_s, u">"_s, u"next"_s, u"Move one frame forward."_s);
    m_last = button(u"last"_s, u">>"_s, u"next"_s, u"Jump to the last frame."_s);
    layout->addLayout(buttons);

    m_timeline = new TrimRangeSlider(this);
    m_timeline->setObjectName(u"timeline"_s);
    m_timeline->setToolTip(
        u"Timeline range. Drag the green start handle and purple end handle to choose the trim range."_s);
    layout->addWidget(m_timeline);

    m_frame_label = new QLabel(u"Trim start: 0/0 | Trim end: 0/0 | Current: 0/0"_s, this);
    m_frame_label->setObjectName(u"frame_label"_s);
    layout->addWidget(m_frame_label);

    m_preview = new QLabel(this);
    m_preview->setObjectName(u"preview"_s);
    setup_preview_label(m_preview);
    // The stretch of 1 gives the preview the height left over by the other rows.
    layout->addWidget(m_preview, 1);
}

bool TrimClipTab::busy() const
{
    return m_loader->busy() || m_previewer->busy() || m_trim_control->running() || m_export_control->running();
}

void TrimClipTab::load_organizer_video(const QString &file)
{
    if (file.isEmpty() || !QFileInfo(file).isFile())
        return;
    m_video->setText(file);
    load_video();
}

void TrimClipTab::load_video()
{
    request_load(true);
}

void TrimClipTab::request_load(bool now)
{
    // The path is copied into the job, so the worker thread never touches the widget and later
    // typing can't change a load already under way.
    const QString path = m_video->text();
    JobFunction load = [path](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        // Even the existence check stays off the GUI thread: a path on a sleeping network drive can
        // take seconds to answer.
        TrimLoad outcome{.path = path};
        outcome.is_file = !path.isEmpty() && QFileInfo(path).isFile();
        if (outcome.is_file)
            outcome.info = trim_clip::load_video_info(path, &cancel);
        return QVariant::fromValue(outcome);
    };
    if (now)
        m_loader->request_now(std::move(load));
    else
        m_loader->request(std::move(load));
}

void TrimClipTab::on_load_result(const QVariant &result)
{
    // An invalid result is a failed probe, already told by on_load_failed.
    if (!result.isValid())
        return;
    const auto outcome = result.value<TrimLoad>();
    // Reached for an empty field as well as for a path that is missing or names a folder.
    if (!outcome.is_file) {
        // The field names another video now: Trim and Export must not go on with the previous one.
        clear_loaded();
        // Set after clear_loaded, because moving the timeline there can write position text into
        // the same label.
        m_frame_label->setText(u"Select a valid video."_s);
        return;
    }
    if (outcome.info)
        on_loaded(*outcome.info);
}

void TrimClipTab::on_load_failed(const QString &message)
{
    clear_loaded();
    m_frame_label->setText(message);
}

void TrimClipTab::clear_loaded()
{
    // Emptied before the timeline moves, so that a position signal from the calls below finds no
    // video and requests no grab.
    m_info.reset();
    // While this is set save_soon returns early, so moving to the placeholder range does not write
    // the settings file.
    m_applying_load = true;
    m_timeline->setRange(0, 1);
    m_timeline->setValues(0, 1);
    m_timeline->setCurrentValue(0);
    m_applying_load = false;
    m_preview->clear();
    m_preview->setText(u"No preview"_s);
    update_actions();
}

void TrimClipTab::update_actions()
{
    // Only a loaded video can be cut or have a frame exported.
    for (QPushButton *button : {m_trim, m_export, m_first, m_previous, m_next, m_last})
        button->setEnabled(m_info.has_value());
}

void TrimClipTab::on_loaded(const VideoInfo &info)
{
    // Set before the timeline moves: on_position_changed can request a preview, which must use the
    // new video's path and frame rate.
    m_info = info;
    const int last = trim_clip::last_frame(info);
    m_applying_load = true;
    // Frames count from 0. If last is 99, the slider covers 0 to 99 and the whole video starts out
    // selected.
    m_timeline->setRange(0, last);
    m_timeline->setValues(0, last);
    m_timeline->setCurrentValue(0);
    m_applying_load = false;

    SettingsStore &s = store();
    // The stored path changes only here, after a successful probe, so a mistyped path never
    // replaces the last video that loaded. The range and position are reset with it, and save_now
    // writes all four together.
    s.set(key::VIDEO_PATH, u8(info.path), false);
    s.set(key::TRIM_START_FRAME, 0, false);
    s.set(key::TRIM_END_FRAME, last, false);
    s.set(key::CURRENT_FRAME, 0, false);
    save_now();

    // Comes after the timeline calls, whose signals would otherwise replace this text with the
    // position text.
    m_frame_label->setText(trim_clip::loaded_text(info));
    update_actions();
    // The position was just set to frame 0; this grab replaces the one that waits for the pause.
    request_preview(true);
}

// Asks for no preview, since the picture shows the current position and not the ends of the range.
void TrimClipTab::on_range_changed(int start, int end)
{
    store().set(key::TRIM_START_FRAME, start, false);
    store().set(key::TRIM_END_FRAME, end, false);
    save_soon();
    update_frame_label();
}

void TrimClipTab::on_position_changed(int current)
{
    store().set(key::CURRENT_FRAME, current, false);
    save_soon();
    update_frame_label();
    request_preview(false);
}

void TrimClipTab::update_frame_label()
{
    const int current = m_timeline->current();
    m_frame_label->setText(
        trim_clip::position_text(m_timeline->start(), m_timeline->end(), current, m_timeline->maximum()));
    m_export->setText(u"Export frame %1"_s.arg(current));
    apply_button_icon(m_export, u"export"_s);
}

void TrimClipTab::save_soon()
{
    // The flag matters only for the file: the slots that call this have already put their values
    // in the store.
    if (m_applying_load)
        return; // the load saves once when the timeline is in place
    if (m_timeline->dragging() != TrimRangeSlider::Handle::None) {
        m_save_pending = true;
        return;
    }
    save_now();
}

void TrimClipTab::save_now()
{
    // Cleared before the write, so a failed save does not leave a drag marked as pending. An Error
    // ends here as a log line, and the slots and the destructor that call this need not handle it.
    m_save_pending = false;
    try {
        store().save();
    } catch (const Error &e) {
        // The values stay in the store and the next change tries again.
        get_logger("trim_clip")->warn("Could not save the settings: {}", e.message());
    }
}

void TrimClipTab::request_preview(bool now)
{
    if (!m_info)
        return;
    // Path and time are fixed on the GUI thread when the request is made; the job reads neither
    // m_info nor the timeline.
    const QString video = m_info->path;
    const double seconds = trim_clip::frame_seconds(m_timeline->current(), m_info->fps);
    JobFunction grab = [video, seconds](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        return QVariant::fromValue(grab_video_frame(video, seconds, &cancel));
    };
    if (now)
        m_previewer->request_now(std::move(grab));
    else
        m_previewer->request(std::move(grab));
}

void TrimClipTab::on_preview_result(const QVariant &result)
{
    // A grab that was under way when the video was unloaded shows nothing any more.
    if (!m_info)
        return;
    // A result that holds no image converts to a null QImage, which is handed on as it is.
    show_frame_in_label(m_preview, result.value<QImage>());
}

void TrimClipTab::on_trim()
{
    // The same button serves as Stop during the run, so a second click arrives here and must end
    // the job instead of starting another.
    if (m_trim_control->running()) {
        m_trim_control->stop();
        return;
    }
    if (!m_info)
        return;
    const int start = m_timeline->start();
    const int end = m_timeline->end();
    const double fps = m_info->fps;
    // Checked before any job is made, so a range without a usable length only changes the label
    // and locks nothing.
    if (!trim_clip::trim_times(start, end, fps)) {
        m_frame_label->setText(u"End handle must be after start handle."_s);
        return;
    }
    const QString video = m_info->path;
    m_frame_label->setText(u"Trimming..."_s);
    start_output_job(m_trim_control, u"trim_video"_s,
                     [video, start, end, fps](CancelFlag &cancel, const LogFn &, const ProgressFn &progress) {
                         return trim_clip::trim_video(video, start, end, fps, cancel, application_log(), progress);
                     });
}

void TrimClipTab::on_export_frame()
{
    // As in on_trim, a click during the run means Stop.
    if (m_export_control->running()) {
        m_export_control->stop();
        return;
    }
    if (!m_info)
        return;
    const QString video = m_info->path;
    const double seconds = trim_clip::frame_seconds(m_timeline->current(), m_info->fps);
    m_frame_label->setText(u"Exporting frame..."_s);
    start_output_job(m_export_control, u"export_frame"_s,
                     [video, seconds](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
                         return trim_clip::export_frame(video, seconds, cancel, application_log());
                     });
}

void TrimClipTab::start_output_job(JobControl *control, const QString &name,
                                   std::function<QString(CancelFlag &, const LogFn &, const ProgressFn &)> run)
{
    auto *job =
        new TabJob(name, [run = std::move(run)](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            // The returned path becomes the job's QVariant result, which the succeeded handler
            // turns back into text for the label.
            return run(cancel, log, progress);
        });
    // Connected before the start so that no early progress is missed. A report of 42 shows as
    // "Trimming... 42%"; the export passes no progress callable on, so its label keeps "Exporting
    // frame..." until it ends.
    connect(job->signals(), &JobSignals::progress, this,
            [this](int percent, const QString &) { m_frame_label->setText(u"Trimming... %1%"_s.arg(percent)); });
    control->start(job);
    // The busy lock knows buttons, fields and sliders; the timeline is none of them.
    m_timeline->setEnabled(false);
}

void TrimClipTab::end_output_job()
{
    // Undoes the lock set in start_output_job. The outcome text is left to the handlers, which set
    // the frame label after this call.
    m_timeline->setEnabled(true);
    // The export button's idle text names the current frame.
    m_export->setText(m_info ? u"Export frame %1"_s.arg(m_timeline->current()) : u"Export frame"_s);
    apply_button_icon(m_export, u"export"_s);
}

} // namespace quorrin
