#include "quorrin/gui/tabs/trim_clip/trim_clip.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/trim_clip.h"
#include "quorrin/gui/tabs/trim_clip/trim_range_slider.h"
#include "quorrin/gui/widgets/video_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace key = keys::trim_clip;

// Runs fn; a failure other than a Stop is also recorded as an unhandled failure of this thread
// (critical log entry and crash file), as a failing trim has always been reported, before it goes on
// to the job's own failure report.
template <typename Fn> auto recording_failures(const CancelFlag &cancel, Fn fn)
{
    try {
        return fn();
    } catch (...) {
        if (!cancel.is_set())
            record_uncaught_exception(current_thread_source(), std::current_exception());
        throw;
    }
}

// The job's log lines go to the application log: the tab has no log pane of its own.
LogFn application_log()
{
    return [](const QString &line) { get_logger("trim_clip")->info("{}", line); };
}

} // namespace

TrimClipTab::TrimClipTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    build();

    m_load_timer = new QTimer(this);
    m_load_timer->setSingleShot(true);
    m_load_timer->setInterval(trim_clip::DEBOUNCE_MS);
    connect(m_load_timer, &QTimer::timeout, this, &TrimClipTab::load_video);
    m_preview_timer = new QTimer(this);
    m_preview_timer->setSingleShot(true);
    m_preview_timer->setInterval(trim_clip::DEBOUNCE_MS);
    connect(m_preview_timer, &QTimer::timeout, this, &TrimClipTab::request_preview);

    connect(m_video->edit(), &QLineEdit::textChanged, m_load_timer, qOverload<>(&QTimer::start));
    connect(m_video->edit(), &QLineEdit::editingFinished, this, &TrimClipTab::load_video);
    connect(m_trim, &QPushButton::clicked, this, &TrimClipTab::on_trim);
    connect(m_export, &QPushButton::clicked, this, &TrimClipTab::on_export_frame);
    connect(m_first, &QPushButton::clicked, this, [this] { m_timeline->setCurrentValue(0); });
    connect(m_previous, &QPushButton::clicked, this,
            [this] { m_timeline->setCurrentValue(std::max(m_timeline->minimum(), m_timeline->current() - 1)); });
    connect(m_next, &QPushButton::clicked, this,
            [this] { m_timeline->setCurrentValue(std::min(m_timeline->maximum(), m_timeline->current() + 1)); });
    connect(m_last, &QPushButton::clicked, this, [this] { m_timeline->setCurrentValue(m_timeline->maximum()); });
    connect(m_timeline, &TrimRangeSlider::rangeChanged, this, &TrimClipTab::on_range_changed);
    connect(m_timeline, &TrimRangeSlider::positionChanged, this, &TrimClipTab::on_position_changed);
    connect(m_timeline, &TrimRangeSlider::dragFinished, this, [this] {
        if (m_save_pending)
            save_now();
    });

    // The stored video is loaded at start-up; the probe runs in the background.
    const QString stored = store.get_string(key::VIDEO_PATH);
    if (!stored.isEmpty()) {
        m_video->setText(stored);
        load_video();
    }
}

TrimClipTab::~TrimClipTab()
{
    // A drag that never ended (the window closed under the mouse) still keeps its values.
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
    layout->addWidget(m_preview, 1);
}

bool TrimClipTab::busy() const
{
    const auto running = [](const QPointer<TabJob> &job) { return job && job->running(); };
    return running(m_load_job) || running(m_preview_job) || running(m_output_job);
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
    m_load_timer->stop();
    const QString path = m_video->text();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        // A video loaded before stays loaded.
        m_frame_label->setText(u"Select a valid video."_s);
        return;
    }
    if (m_load_job && m_load_job->running()) {
        m_load_again = true;
        return;
    }
    auto outcome = std::make_shared<std::optional<VideoInfo>>();
    if (m_load_job)
        m_load_job->deleteLater();
    m_load_job = new TabJob(
        u"get_video_info"_s,
        [path, outcome](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
            *outcome = recording_failures(cancel, [&] { return get_video_info(path); });
        },
        this);
    connect(m_load_job->signals(), &JobSignals::finished, this, [this, outcome] {
        if (m_load_again) {
            // The field changed while this probe ran: its result is stale.
            m_load_again = false;
            load_video();
            return;
        }
        // A failed probe was recorded as a failure; the label keeps its text and the tab stays usable.
        if (*outcome)
            on_loaded(**outcome);
    });
    m_load_job->start();
}

void TrimClipTab::on_loaded(const VideoInfo &info)
{
    m_info = info;
    const int last = trim_clip::last_frame(info);
    m_applying_load = true;
    m_timeline->setRange(0, last);
    m_timeline->setValues(0, last);
    m_timeline->setCurrentValue(0);
    m_applying_load = false;

    SettingsStore &s = store();
    s.set(key::VIDEO_PATH, u8(info.path), false);
    s.set(key::TRIM_START_FRAME, 0, false);
    s.set(key::TRIM_END_FRAME, last, false);
    s.set(key::CURRENT_FRAME, 0, false);
    save_now();

    m_frame_label->setText(trim_clip::loaded_text(info));
    // The position was just set to frame 0; one grab of it is enough.
    m_preview_timer->stop();
    request_preview();
}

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
    m_preview_timer->start();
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
    m_save_pending = false;
    try {
        store().save();
    } catch (const Error &e) {
        // The values stay in the store and the next change tries again.
        get_logger("trim_clip")->warn("Could not save the settings: {}", e.message());
    }
}

void TrimClipTab::request_preview()
{
    if (!m_info)
        return;
    if (m_preview_job && m_preview_job->running()) {
        m_preview_again = true;
        return;
    }
    const QString video = m_info->path;
    const double seconds = trim_clip::frame_seconds(m_timeline->current(), m_info->fps);
    auto frame = std::make_shared<VideoFrame>();
    if (m_preview_job)
        m_preview_job->deleteLater();
    m_preview_job = new TabJob(
        u"grab_video_frame"_s,
        [video, seconds, frame](CancelFlag &, const LogFn &, const ProgressFn &) {
            *frame = grab_video_frame(video, seconds, qs(trim_clip::PREVIEW_TEMP_NAME));
        },
        this);
    connect(m_preview_job->signals(), &JobSignals::finished, this, [this, frame] {
        if (m_preview_again) {
            // The position moved on while this frame was grabbed.
            m_preview_again = false;
            request_preview();
            return;
        }
        show_video_frame(m_preview, *frame);
    });
    m_preview_job->start();
}

void TrimClipTab::on_trim()
{
    if (m_output_job && m_output_job->running()) {
        m_output_job->stop();
        return;
    }
    if (!m_info)
        return;
    const int start = m_timeline->start();
    const int end = m_timeline->end();
    const double fps = m_info->fps;
    if (!trim_clip::trim_times(start, end, fps)) {
        m_frame_label->setText(u"End handle must be after start handle."_s);
        return;
    }
    const QString video = m_info->path;
    start_output_job(m_trim, u"trim_video"_s, u"Trim complete: "_s,
                     [video, start, end, fps](CancelFlag &cancel, const LogFn &, const ProgressFn &progress) {
                         return trim_clip::trim_video(video, start, end, fps, cancel, application_log(), progress);
                     });
    m_frame_label->setText(u"Trimming..."_s);
}

void TrimClipTab::on_export_frame()
{
    if (m_output_job && m_output_job->running()) {
        m_output_job->stop();
        return;
    }
    if (!m_info)
        return;
    const QString video = m_info->path;
    const double seconds = trim_clip::frame_seconds(m_timeline->current(), m_info->fps);
    start_output_job(m_export, u"export_frame"_s, u"Frame export complete: "_s,
                     [video, seconds](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
                         return trim_clip::export_frame(video, seconds, cancel, application_log());
                     });
    m_frame_label->setText(u"Exporting frame..."_s);
}

void TrimClipTab::start_output_job(QPushButton *button, const QString &name, const QString &done_text,
                                   std::function<QString(CancelFlag &, const LogFn &, const ProgressFn &)> run)
{
    m_text_before_job = m_frame_label->text();
    button->setText(u"Stop"_s);
    apply_button_icon(button, u"stop"_s);
    set_app_busy(true, button);
    // The busy lock knows buttons, fields and sliders; the timeline is none of them.
    m_timeline->setEnabled(false);

    if (m_output_job)
        m_output_job->deleteLater();
    m_output_job = new TabJob(
        name,
        [run = std::move(run)](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            return recording_failures(cancel, [&] { return run(cancel, log, progress); });
        },
        this);
    connect(m_output_job->signals(), &JobSignals::progress, this,
            [this](int percent, const QString &) { m_frame_label->setText(u"Trimming... %1%"_s.arg(percent)); });
    connect(m_output_job->signals(), &JobSignals::failed, this, [this](const QString &) {
        // A failure other than Stop was recorded by the job; the label goes back to what it said.
        m_frame_label->setText(m_output_job && m_output_job->cancel_flag().is_set() ? u"Stopped"_s : m_text_before_job);
    });
    connect(m_output_job->signals(), &JobSignals::finished, this, [this, done_text](const QVariant &result) {
        end_output_job();
        if (result.isValid())
            m_frame_label->setText(done_text + QDir::toNativeSeparators(result.toString()));
    });
    m_output_job->start();
}

void TrimClipTab::end_output_job()
{
    set_app_busy(false);
    m_timeline->setEnabled(true);
    m_trim->setText(u"Trim clip"_s);
    apply_button_icon(m_trim, u"trim"_s);
    if (m_info) {
        m_export->setText(u"Export frame %1"_s.arg(m_timeline->current()));
    } else {
        m_export->setText(u"Export frame"_s);
    }
    apply_button_icon(m_export, u"export"_s);
}

} // namespace quorrin
