/*
 * Turns frame numbers picked on a timeline into ffmpeg runs that cut a clip or save a still, and
 * builds the texts shown with them. Frames become seconds in frame_seconds, and the argument
 * builders write those as text. The output name is chosen just before ffmpeg starts and goes to
 * run_writing both inside the arguments and by itself, so that a stopped run can remove exactly
 * that file. Nothing is kept between calls; a run shares only the cancel flag and the callbacks
 * with its caller.
 */
#include "quorrin/engine/video/trim_clip.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin::trim_clip {

namespace {

QString six(double value)
{
    // Format 'f' never switches to an exponent: 10 / 30 gives "0.333333" and 0.00001 gives
    // "0.000010".
    return QString::number(value, 'f', 6);
}

// Runs args writing output; a stopped run removes what it had written of output.
void run_writing(const QStringList &args, const QString &output, RunOptions options, const CancelFlag &cancel)
{
    try {
        run_process(args, options);
    } catch (...) {
        // The flag decides here, not the kind of exception: after a failure without Stop, whatever
        // ffmpeg wrote stays on disk.
        if (cancel.is_set())
            QFile::remove(output);
        throw;
    }
    if (cancel.is_set()) {
        // Stop pressed as the step ended: the user asked for the file to go.
        QFile::remove(output);
        throw MediaError(u"Process cancelled."_s);
    }
}

} // namespace

VideoInfo load_video_info(const QString &video, const CancelFlag *cancel)
{
    try {
        return check_video_inputs({video}, cancel).front();
    } catch (const MediaError &e) {
        // These two messages go on unchanged, so the "Could not read" prefix is not put on twice
        // and a stop keeps its exact text.
        const QString message = e.message();
        // Probe output that cannot be read names no file of its own.
        if (message.startsWith(u"Could not read "_s) || message == u"Process cancelled."_s)
            throw;
        // Both values go into one arg call, which replaces the markers in a single pass, so a "%2"
        // inside a file name stays as it is.
        throw MediaError(u"Could not read %1: %2"_s.arg(QFileInfo(video).fileName(), message));
    }
}

double frame_seconds(long long frame, double fps)
{
    // Frame 45 at 30 fps gives 1.5 seconds. The lower bound also keeps a rate of 0 from dividing
    // by zero.
    return double(frame) / std::max(0.001, fps);
}

int last_frame(const VideoInfo &info)
{
    // 300 frames give 299, while a count of 1 or 0 gives 1.
    return std::max(1, info.total_frames - 1);
}

QString position_text(int start, int end, int current, int maximum)
{
    const QString max = QString::number(maximum);
    return u"Trim start: %1/%4 | Trim end: %2/%4 | Current: %3/%4"_s.arg(QString::number(start), QString::number(end),
                                                                         QString::number(current), max);
}

QString loaded_text(const VideoInfo &info)
{
    return u"Loaded %1: %2x%3, %4 fps"_s.arg(QFileInfo(info.path).fileName(), QString::number(info.width),
                                             QString::number(info.height), QString::number(info.fps, 'f', 3));
}

std::optional<TrimTimes> trim_times(int start_frame, int end_frame, double fps)
{
    const double start = frame_seconds(start_frame, fps);
    const double end = frame_seconds(end_frame, fps);
    // Equal handles are refused too. Frames 30 and 90 at 30 fps give start 1 and length 2, so the
    // end frame itself is not part of the cut.
    if (end <= start)
        return std::nullopt;
    return TrimTimes{start, end - start};
}

QString trimmed_output(const QString &video)
{
    const QFileInfo info(video);
    const auto [stem, extension] = split_file_name(info.fileName());
    // The source's extension is kept because the streams are copied as they are; the still has a
    // fixed .jpg name instead.
    return next_available_path(info.dir().filePath(stem + u"_trimmed"_s + extension));
}

QString export_frame_output(const QString &video)
{
    const QFileInfo info(video);
    return next_available_path(info.dir().filePath(split_file_name(info.fileName()).stem + u"_export_frame.jpg"_s));
}

QStringList trim_args(const QString &video, const TrimTimes &times, const QString &output)
{
    // With -ss before -i ffmpeg seeks in the input, and -t counts from that point, so it must get
    // the length of the cut and not its end time.
    return ffmpeg_args("-y", "-ss", six(times.start), "-i", video, "-t", six(times.length), "-c", "copy", output);
}

QStringList export_frame_args(const QString &video, double seconds, const QString &output)
{
    // Seeking before -i spares decoding the video from its beginning; -vframes 1 ends the run
    // after one picture.
    return ffmpeg_args("-y", "-ss", six(seconds), "-i", video, "-vframes", "1", "-q:v", "4", output);
}

QString trim_video(const QString &video, int start_frame, int end_frame, double fps, CancelFlag &cancel,
                   const LogFn &log, const ProgressFn &progress)
{
    // Checked before a name is chosen or ffmpeg starts, so a refused range leaves nothing behind.
    const std::optional<TrimTimes> times = trim_times(start_frame, end_frame, fps);
    if (!times)
        throw Error(u"End handle must be after start handle."_s);
    const QString output = trimmed_output(video);
    RunOptions options;
    options.log = log;
    options.cancel = &cancel;
    options.timeout_seconds = TRIM_TIMEOUT_SECONDS;
    options.progress = progress;
    // The total is the range's own length, 60 for frames 30 to 90; with the whole video's count
    // the progress of a short cut would end far below 100 percent.
    options.progress_total_frames = end_frame - start_frame;
    run_writing(trim_args(video, *times, output), output, options, cancel);
    return output;
}

QString export_frame(const QString &video, double seconds, CancelFlag &cancel, const LogFn &log)
{
    const QString output = export_frame_output(video);
    RunOptions options;
    options.log = log;
    options.cancel = &cancel;
    options.timeout_seconds = EXPORT_TIMEOUT_SECONDS;
    run_writing(export_frame_args(video, seconds, output), output, options, cancel);
    return output;
}

} // namespace quorrin::trim_clip
