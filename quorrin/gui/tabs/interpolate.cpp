/*
 * Runs the form that retimes and resizes one video or a folder of them, keeping its fields in step
 * with a probed sample video. A change of mode or path starts a background load; apply_source()
 * takes its result into m_sample, fills in missing sizes and frame rate, and starts the frame grab
 * whose pictures show_previews() puts into the labels. Field edits recalculate their partner
 * fields under m_syncing, then save and refresh the explanation. m_routing silences the mode and
 * path handlers while both are set together. Processing saves first, because the job works from
 * the stored section.
 */
#include "quorrin/gui/tabs/interpolate.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/interpolate_pipeline.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/video_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace ip = interpolate;
namespace key = keys::interpolate;

// What a background load of the sample found.
struct SourceLoad {
    // Compared with the mode box when the load arrives, to tell a stale result from a current one.
    QString mode;
    QString sample;     // empty: no sample for this mode and path
    QStringList videos; // Folder mode: every video of the folder, for the mosaic
    std::optional<VideoInfo> info;
    QString error; // the probe's failure
};

// Grabbed frames in the order of the labels they belong to, for the label set of one generation.
struct GrabbedFrames {
    // Copied from m_preview_generation when the grab is requested; show_previews() drops the
    // frames if the counter has moved on since.
    int generation = 0;
    QList<QImage> frames;
};

bool is_folder_mode(const QString &mode)
{
    return mode == QLatin1StringView(ip::MODE_FOLDER);
}

} // namespace

} // namespace quorrin

// The macro has to stand outside any namespace, so quorrin is closed before it and opened again
// after it. Both types travel from the jobs to the tab inside a QVariant.
Q_DECLARE_METATYPE(quorrin::SourceLoad)
Q_DECLARE_METATYPE(quorrin::GrabbedFrames)

namespace quorrin {

// The order matters: build() fills the controls from the settings before connect_changes() hooks
// up the handlers. Connected earlier, the first field to be filled would trigger save_state()
// while later ones do not exist yet. The load comes last because its result is written into the
// finished controls; with an empty path there is none.
InterpolateTab::InterpolateTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    m_load_job = new LatestOnlyJob(u"load_source"_s, LOAD_DELAY_MS, this);
    connect(m_load_job, &LatestOnlyJob::result_ready, this, &InterpolateTab::apply_source);
    m_preview_job = new LatestOnlyJob(u"grab_previews"_s, 0, this);
    connect(m_preview_job, &LatestOnlyJob::result_ready, this, &InterpolateTab::show_previews);
    build();
    apply_mode();
    update_explanation();
    connect_changes();
    if (!m_path->text().isEmpty())
        load_source(true);
}

void InterpolateTab::build()
{
    const SettingsStore &s = store();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    auto *source = new QGridLayout;
    source->setHorizontalSpacing(UI_SPACING);
    source->setVerticalSpacing(LABEL_FIELD_SPACING);
    m_mode = new QComboBox(this);
    m_mode->setObjectName(u"mode"_s);
    m_mode->addItems({qs(ip::MODE_FILE), qs(ip::MODE_FOLDER)});
    const QString stored_mode = s.get_string(key::MODE);
    // Any stored text other than the folder mode, including an empty one, falls back to File.
    m_mode->setCurrentText(stored_mode == qs(ip::MODE_FOLDER) ? stored_mode : qs(ip::MODE_FILE));
    const QString mode_tip = u"Choose File for one video or Folder to process every video in a folder using the "
                             u"first video as the size example."_s;
    m_mode->setToolTip(mode_tip);
    source->addWidget(make_field_label(u"Source type"_s, m_mode, mode_tip), 0, 0);
    source->addWidget(m_mode, 1, 0);
    m_path = new PathPicker(u"Video:"_s, PathPicker::Mode::File, this);
    m_path->setObjectName(u"path"_s);
    m_path->setText(s.get_string(key::PATH));
    m_path->setToolTip(u"Select a video file or a folder of videos to interpolate, slow down, speed up, resize, "
                       u"or retime."_s);
    source->addWidget(m_path, 1, 1, 1, 4);
    source->setColumnStretch(1, 1);
    layout->addLayout(source);

    m_info = new QLabel(u"Select a video or folder."_s, this);
    m_info->setObjectName(u"info"_s);
    m_info->setWordWrap(true);
    layout->addWidget(m_info);

    const auto number_text = [&](SettingKey k) { return ip::fmt_number(s.get_double(k)); };
    // A stored 0 means that no size was chosen and appears as an empty field. apply_source() takes
    // such a field as one to fill from the sample, and save_state() turns it back into 0.
    const auto size_text = [&](SettingKey k) {
        const long long value = s.get_int(k);
        return value == 0 ? QString() : QString::number(value);
    };
    auto *fields = make_pair_grid();
    const struct {
        // The address of the member pointer, so that the loop below can create each field and
        // store it in its member.
        QLineEdit **field;
        const char *name;
        QString text;
        QString label;
        QString tooltip;
    } rows[] = {
        {&m_duration, "duration", s.get_string(key::DURATION), u"New duration"_s,
         u"Target total duration. Editing this calculates the required speed percentage."_s},
        {&m_speed, "speed_percent", number_text(key::SPEED_PERCENT), u"Speed %"_s,
         u"Playback speed percentage. 120% is faster; 80% is slower and adds interpolated frames."_s},
        {&m_fps, "fps", number_text(key::FPS), u"Output FPS"_s,
         u"Output frame rate. Higher rates add frames; lower rates remove frames."_s},
        {&m_width, "width", size_text(key::WIDTH), u"Width"_s,
         u"Output width. Increasing size is a simple resize and will not add detail like AI upscaling."_s},
        {&m_height, "height", size_text(key::HEIGHT), u"Height"_s,
         u"Output height. Increasing size is a simple resize and will not add detail like AI upscaling."_s},
        {&m_resize, "resize_percent", number_text(key::RESIZE_PERCENT), u"Resize %"_s,
         u"Resize percentage. Updates output width and height from the source size."_s},
    };
    int column = 0;
    for (const auto &r : rows) {
        *r.field = new QLineEdit(r.text, this);
        (*r.field)->setObjectName(qs(r.name));
        add_labelled(fields, column++, r.label, *r.field, r.tooltip);
    }
    // Width and height are entries 3 and 4 of the table above, so the box goes under column 3 and
    // spans two columns.
    m_lock = new QCheckBox(u"Lock proportions"_s, this);
    m_lock->setObjectName(u"lock_aspect"_s);
    m_lock->setChecked(s.get_bool(key::LOCK_ASPECT));
    m_lock->setToolTip(u"Keep proportions while changing width, height, or resize percentage."_s);
    fields->addWidget(m_lock, 2, 3, 1, 2);
    layout->addLayout(fields);

    m_explanation = new QPlainTextEdit(this);
    m_explanation->setObjectName(u"explanation"_s);
    m_explanation->setReadOnly(true);
    m_explanation->setMinimumHeight(170);
    layout->addWidget(m_explanation);

    m_process = make_button(u"Process"_s, u"play"_s, this);
    m_process->setObjectName(u"process"_s);
    m_process->setToolTip(u"Process the selected video or all videos in the selected folder."_s);
    layout->addWidget(m_process);

    m_progress = make_progress_bar(this);
    layout->addWidget(m_progress);

    m_status = new QLabel(u"Ready"_s, this);
    m_status->setObjectName(u"status"_s);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    // Without a log panel, the run's lines and the stop notice take the status line.
    m_control =
        new JobControl(this, m_process, m_status, nullptr, JobControl::status_line_texts(u"Process"_s, u"play"_s));
    m_control->show_progress_in(m_progress);

    m_preview = new QLabel(this);
    m_preview->setObjectName(u"preview"_s);
    setup_preview_label(m_preview);
    layout->addWidget(m_preview, 1);

    m_mosaic = new QScrollArea(this);
    m_mosaic->setObjectName(u"mosaic"_s);
    m_mosaic->setWidgetResizable(true);
    m_mosaic->setWidget(new QWidget);
    layout->addWidget(m_mosaic, 1);
}

// Must run after build(). The frame rate has no partner field and goes straight to
// output_change(). Toggling the lock only saves: the sizes stay as they are until the next edit of
// width or height.
void InterpolateTab::connect_changes()
{
    connect(m_mode, &QComboBox::currentTextChanged, this, &InterpolateTab::on_mode_changed);
    connect(m_path->edit(), &QLineEdit::textChanged, this, &InterpolateTab::on_path_changed);
    connect(m_duration, &QLineEdit::textChanged, this, &InterpolateTab::on_duration_edited);
    connect(m_speed, &QLineEdit::textChanged, this, &InterpolateTab::on_speed_edited);
    connect(m_width, &QLineEdit::textChanged, this, &InterpolateTab::on_width_edited);
    connect(m_height, &QLineEdit::textChanged, this, &InterpolateTab::on_height_edited);
    connect(m_resize, &QLineEdit::textChanged, this, &InterpolateTab::on_resize_edited);
    connect(m_fps, &QLineEdit::textChanged, this, &InterpolateTab::output_change);
    connect(m_lock, &QCheckBox::toggled, this, &InterpolateTab::save_state);
    connect(m_process, &QPushButton::clicked, this, &InterpolateTab::on_process);
    connect(m_control, &JobControl::succeeded, this, &InterpolateTab::on_job_succeeded);
}

void InterpolateTab::save_state()
{
    SettingsStore &s = store();
    s.set(key::MODE, u8(m_mode->currentText()), false);
    s.set(key::PATH, u8(m_path->text()), false);
    // Text that is not a number, such as a half-typed one, keeps the stored value for speed, frame
    // rate and resize. Width and height fall back to 0 instead, because an empty size is a valid
    // state. The duration is stored as typed, without parsing.
    s.set(key::SPEED_PERCENT, ip::to_float(m_speed->text(), s.get_double(key::SPEED_PERCENT)), false);
    s.set(key::DURATION, u8(m_duration->text().trimmed()), false);
    s.set(key::FPS, ip::to_float(m_fps->text(), s.get_double(key::FPS)), false);
    s.set(key::WIDTH, ip::to_int(m_width->text(), 0), false);
    s.set(key::HEIGHT, ip::to_int(m_height->text(), 0), false);
    s.set(key::RESIZE_PERCENT, ip::to_float(m_resize->text(), s.get_double(key::RESIZE_PERCENT)), false);
    s.set(key::LOCK_ASPECT, m_lock->isChecked(), false);
    try {
        s.save();
    } catch (const Error &e) {
        // The controls keep their values and the next change tries again; say why nothing was kept.
        m_status->setText(u"Failed: "_s + e.message());
    }
}

void InterpolateTab::apply_mode()
{
    const bool folder = is_folder_mode(m_mode->currentText());
    m_path->set_mode(folder ? PathPicker::Mode::Folder : PathPicker::Mode::File);
    m_path->label()->setText(folder ? u"Folder:"_s : u"Video:"_s);
}

// The picker has to switch between file and folder before the load. The path text itself is kept,
// so it is now read under the new mode.
void InterpolateTab::on_mode_changed()
{
    if (m_routing)
        return;
    apply_mode();
    save_state();
    load_source(true);
}

// Runs on every keystroke, hence the delayed form of the load; deliberate actions such as a mode
// change load at once.
void InterpolateTab::on_path_changed()
{
    if (m_routing)
        return;
    save_state();
    load_source(false);
}

// Setting the mode and the path fires both change handlers. Without m_routing the first would save
// and load the new mode with the old path. With it both stay silent, and their work is done once
// below, when the two values belong together.
void InterpolateTab::load_organizer_video(const QString &video)
{
    if (video.isEmpty() || !QFileInfo(video).isFile())
        return;
    m_routing = true;
    m_mode->setCurrentText(qs(ip::MODE_FILE));
    m_path->setText(video);
    m_routing = false;
    apply_mode();
    save_state();
    load_source(true);
}

// Covers both stages: the frame grab is requested from apply_source(), after the load has
// delivered its result.
bool InterpolateTab::loading() const
{
    return m_load_job->busy() || m_preview_job->busy();
}

void InterpolateTab::load_source(bool now)
{
    // Read here on the GUI thread and copied into the job, which must not touch the widgets.
    const QString mode = m_mode->currentText();
    const QString path = m_path->text();
    JobFunction load = [mode, path](CancelFlag &, const LogFn &, const ProgressFn &) {
        SourceLoad result;
        result.mode = mode;
        if (is_folder_mode(mode))
            result.videos = ip::iter_videos(path);
        // value(0) gives an empty string for a folder without videos, where operator[] would be
        // out of range.
        result.sample = is_folder_mode(mode) ? result.videos.value(0) : ip::sample_video(mode, path);
        if (!result.sample.isEmpty()) {
            // The failure becomes part of the result, so apply_source() still gets the sample and
            // the folder's list and can show the mosaic beside the message.
            try {
                result.info = get_video_info(result.sample);
            } catch (const Error &e) {
                result.error = e.message();
            }
        }
        return QVariant::fromValue(result);
    };
    if (now)
        m_load_job->request_now(std::move(load));
    else
        m_load_job->request(std::move(load));
}

void InterpolateTab::apply_source(const QVariant &result)
{
    const auto load = result.value<SourceLoad>();
    // A load of another mode is stale (the mode box changed while it ran).
    if (load.mode != m_mode->currentText())
        return;
    // Also cleared by a failed load. From then on the duration, speed and resize handlers only
    // save, as there is no source to calculate from.
    m_sample = load.info;
    if (load.sample.isEmpty() || !load.info) {
        // The probe's own message names the file and the reason ("Could not read <file>: <reason>").
        m_info->setText(load.sample.isEmpty()  ? u"Select a video or folder."_s
                        : load.error.isEmpty() ? u"Could not read video info."_s
                                               : load.error);
        update_explanation();
        update_preview_area(load.sample, load.videos);
        return;
    }
    const VideoInfo &info = *load.info;
    // The cast keeps the fraction: 1920 / 1080 is about 1.78, where whole numbers would give 1.
    // The lower bound of 1 prevents a division by zero.
    m_aspect = double(info.width) / std::max(1, info.height);
    // One missing side replaces both. With 1280 in the width and an empty height, a 1920 x 1080
    // sample sets 1920 and 1080, so a leftover side never pairs with one from another video.
    if (ip::to_int(m_width->text(), 0) == 0 || ip::to_int(m_height->text(), 0) == 0) {
        set_synced(m_width, QString::number(info.width));
        set_synced(m_height, QString::number(info.height));
    }
    if (ip::to_float(m_fps->text(), 0) == 0) {
        set_synced(m_fps, ip::fmt_number(info.fps));
        output_change();
    }
    m_info->setText(ip::information_line(info));
    // A failure from before (a run without a valid video, say) is no longer true of what is loaded.
    if (m_status->text().startsWith(u"Failed"_s))
        m_status->setText(u"Ready"_s);
    update_explanation();
    update_preview_area(load.sample, load.videos);
}

void InterpolateTab::update_explanation()
{
    m_explanation->setPlainText(ip::explanation_text({.info = m_sample,
                                                      .speed_text = m_speed->text(),
                                                      .fps_text = m_fps->text(),
                                                      .width_text = m_width->text(),
                                                      .height_text = m_height->text(),
                                                      .folder_mode = is_folder_mode(m_mode->currentText())}));
}

// setText() emits textChanged before it returns, so the partner's handler runs while the flag is
// set and does not calculate back. Otherwise the rounded partner value would overwrite the text
// being typed. The former value is restored, not false, so that a nested call cannot end an outer
// one's protection.
void InterpolateTab::set_synced(QLineEdit *field, const QString &text)
{
    const bool was = m_syncing;
    m_syncing = true;
    field->setText(text);
    m_syncing = was;
}

// The speed is what the explanation reads, so it has to be updated before output_change(). A
// duration that cannot be parsed, or is not above zero, leaves the speed alone but is still saved.
void InterpolateTab::on_duration_edited()
{
    if (m_syncing || !m_sample) {
        save_state();
        return;
    }
    if (const std::optional<double> seconds = ip::parse_duration(m_duration->text()); seconds && *seconds > 0)
        set_synced(m_speed, ip::fmt_number(ip::speed_for_duration(m_sample->duration, *seconds)));
    output_change();
}

// The mirror of on_duration_edited(): a speed of 0, a negative one or text that is not a number
// leaves the duration as it was.
void InterpolateTab::on_speed_edited()
{
    if (m_syncing || !m_sample) {
        save_state();
        return;
    }
    if (const double speed = ip::to_float(m_speed->text(), 0); speed > 0)
        set_synced(m_duration, ip::format_duration(ip::duration_for_speed(m_sample->duration, speed)));
    output_change();
}

// A synced change returns without saving, because the method that set the field goes on to finish
// the update. With the lock off, no sample, or a width of 0, the height stays untouched.
void InterpolateTab::on_width_edited()
{
    if (m_syncing)
        return;
    const int width = ip::to_int(m_width->text(), 0);
    if (m_lock->isChecked() && m_sample && width != 0)
        set_synced(m_height, QString::number(ip::height_for_width(width, m_aspect)));
    output_change();
}

void InterpolateTab::on_height_edited()
{
    if (m_syncing)
        return;
    const int height = ip::to_int(m_height->text(), 0);
    if (m_lock->isChecked() && m_sample && height != 0)
        set_synced(m_width, QString::number(ip::width_for_height(height, m_aspect)));
    output_change();
}

// Both sides come from the sample's size, not from the current fields, so entering 50 and later 80
// gives 80 percent of the source, not of the halved size. The lock plays no part, since one
// percentage applies to both sides.
void InterpolateTab::on_resize_edited()
{
    if (m_syncing || !m_sample) {
        save_state();
        return;
    }
    if (const double percent = ip::to_float(m_resize->text(), 0); percent > 0) {
        set_synced(m_width, QString::number(ip::resized_side(m_sample->width, percent)));
        set_synced(m_height, QString::number(ip::resized_side(m_sample->height, percent)));
    }
    output_change();
}

void InterpolateTab::output_change()
{
    save_state();
    update_explanation();
}

void InterpolateTab::update_preview_area(const QString &sample, const QStringList &videos)
{
    // Raised even when no grab follows, as with an empty sample, so that frames still on their way
    // from an earlier call are dropped.
    const int generation = ++m_preview_generation;
    if (!is_folder_mode(m_mode->currentText())) {
        m_mosaic->hide();
        m_preview->show();
        m_thumbs.clear();
        if (sample.isEmpty()) {
            m_preview->clear();
            m_preview->setText(u"No preview"_s);
            return;
        }
        m_preview_job->request_now([sample, generation](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
            return QVariant::fromValue(GrabbedFrames{generation, {grab_video_frame(sample, 0.0, &cancel)}});
        });
        return;
    }

    m_preview->hide();
    m_mosaic->show();
    // A fresh container replaces (and deletes) every cell of the previous mosaic.
    auto *container = new QWidget;
    auto *grid = new QGridLayout(container);
    grid->setSpacing(UI_SPACING);
    // The old labels are deleted when setWidget() replaces their container below, so their
    // pointers must be gone from the list by then.
    m_thumbs.clear();
    if (videos.isEmpty()) {
        grid->addWidget(new QLabel(u"No videos found."_s, container), 0, 0);
        grid->setRowStretch(1, 1);
    } else {
        for (int index = 0; index < videos.size(); ++index) {
            auto *cell = new QWidget(container);
            auto *cell_layout = new QVBoxLayout(cell);
            cell_layout->setContentsMargins(2, 2, 2, 2);
            auto *thumb = new QLabel(cell);
            setup_preview_label(thumb, QString());
            thumb->setMinimumHeight(110);
            thumb->setMaximumHeight(150);
            auto *name = new QLabel(QFileInfo(videos[index]).fileName(), cell);
            name->setWordWrap(true);
            cell_layout->addWidget(thumb);
            cell_layout->addWidget(name);
            // Filled row by row: if there were 4 columns, index 5 would go to row 1, column 1.
            grid->addWidget(cell, index / MOSAIC_COLUMNS, index % MOSAIC_COLUMNS);
            m_thumbs.append(thumb);
        }
        // Rounds up to the number of used rows, which is also the index of the first empty one.
        // With 4 columns, 9 videos give (9 + 3) / 4 = 3; rows 0 to 2 hold cells and row 3 takes
        // the spare height, keeping the cells at the top.
        grid->setRowStretch(int((videos.size() + MOSAIC_COLUMNS - 1) / MOSAIC_COLUMNS), 1);
    }
    // The layout has to be in place before this call, or the scroll area would not show the
    // container.
    m_mosaic->setWidget(container);
    if (videos.isEmpty())
        return;
    m_preview_job->request_now([videos, generation](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        GrabbedFrames grabbed{.generation = generation, .frames = {}};
        // One frame is added for each video in turn, so positions match m_thumbs. A cancelled grab
        // ends with a shorter list.
        for (int index = 0; index < videos.size() && !cancel.is_set(); ++index)
            grabbed.frames.append(grab_video_frame(videos[index], 0.0, &cancel));
        return QVariant::fromValue(grabbed);
    });
}

void InterpolateTab::show_previews(const QVariant &result)
{
    const auto grabbed = result.value<GrabbedFrames>();
    if (grabbed.generation != m_preview_generation || grabbed.frames.isEmpty())
        return;
    if (!is_folder_mode(m_mode->currentText())) {
        show_frame_in_label(m_preview, grabbed.frames.front());
        return;
    }
    // Stops at the shorter list, so labels without a frame keep what they show.
    for (int index = 0; index < m_thumbs.size() && index < grabbed.frames.size(); ++index)
        show_frame_in_label(m_thumbs[index], grabbed.frames[index]);
}

bool InterpolateTab::running() const
{
    return m_control->running();
}

// The same button starts and stops: a press during a run ends here and starts nothing new.
void InterpolateTab::on_process()
{
    if (m_control->stop_if_running())
        return;
    // Must come before the request is built, which reads the section from the store and not from
    // the fields.
    save_state();
    // The mode, path and section as they are now; the folder is listed on the job's thread.
    ip::RunRequest request{
        .videos = {}, .mode = m_mode->currentText(), .path = m_path->text(), .section = store().get(key::SECTION)};
    m_control->start(new TabJob(u"run_pipeline"_s,
                                [request](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) mutable {
                                    // The job fills in the list on its own copy of the request,
                                    // which is why the lambda is mutable.
                                    request.videos = ip::run_videos(request.mode, request.path);
                                    return ip::run_pipeline(request, cancel, log, progress);
                                }));
}

// An invalid or empty result changes nothing, not even the loaded source. Otherwise the text
// survives the reload that follows, because apply_source() replaces only a status that starts with
// "Failed". In Folder mode the reload also lists the folder again.
void InterpolateTab::on_job_succeeded(const QVariant &result)
{
    const QString text = result.isValid() ? result.toString() : QString();
    if (text.isEmpty())
        return;
    m_status->setText(text);
    load_source(true);
}

} // namespace quorrin
