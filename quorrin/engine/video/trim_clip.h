#pragma once

// Trim Clip's media work: cutting a frame range out of a video without re-encoding, and exporting
// one frame as a JPEG, both next to the source video under a free name. The functions run on a job
// thread (they take the job's cancel flag, log and progress); the tab only gathers the frames.

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/media/media.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quorrin::trim_clip {

inline constexpr int TRIM_TIMEOUT_SECONDS = 1800;
inline constexpr int EXPORT_TIMEOUT_SECONDS = 60;
// Position changes and path typing faster than this produce one preview grab or load after the last.
inline constexpr int DEBOUNCE_MS = 300;

// Probes the video the tab is to load. Throws MediaError "Could not read {file name}: {reason}" for
// a file that is no video ffprobe can read (check_video_inputs), whatever the probe's own failure.
VideoInfo load_video_info(const QString &video, const CancelFlag *cancel = nullptr);

// The time of frame (numbered from 0) at fps; a rate below 0.001 counts as 0.001.
double frame_seconds(long long frame, double fps);

// The last frame the timeline offers: max(1, total frames - 1), so that even a one-frame video has a
// range of 0..1.
int last_frame(const VideoInfo &info);

// "Trim start: {start}/{maximum} | Trim end: {end}/{maximum} | Current: {current}/{maximum}"
QString position_text(int start, int end, int current, int maximum);
// "Loaded {file name}: {width}x{height}, {fps with three decimals} fps"
QString loaded_text(const VideoInfo &info);

// Start time and length of the cut of frames start..end - 1, or nothing when the end handle is not
// after the start handle.
struct TrimTimes {
    double start = 0;
    double length = 0;
};
std::optional<TrimTimes> trim_times(int start_frame, int end_frame, double fps);

// "{stem}_trimmed{extension}" and "{stem}_export_frame.jpg" beside the video, each the first free
// variant ("clip_trimmed (1).mp4") when the name is taken.
QString trimmed_output(const QString &video);
QString export_frame_output(const QString &video);

// ffmpeg's arguments, program first; times with six decimals. The cut is a stream copy, so it falls
// on the keyframes ffmpeg chooses; the frame is written at JPEG quality 4.
QStringList trim_args(const QString &video, const TrimTimes &times, const QString &output);
QStringList export_frame_args(const QString &video, double seconds, const QString &output);

// Cuts frames start_frame..end_frame - 1 of video into trimmed_output(video) and returns its path.
// progress reports the share of the range's frames copied. Throws Error "End handle must be after
// start handle." for an empty range, and the runner's failures; after a Stop the partly written file
// is removed before "Process cancelled." is thrown.
QString trim_video(const QString &video, int start_frame, int end_frame, double fps, CancelFlag &cancel,
                   const LogFn &log, const ProgressFn &progress);

// Writes the frame at seconds into export_frame_output(video) and returns its path; after a Stop the
// file is removed as for trim_video.
QString export_frame(const QString &video, double seconds, CancelFlag &cancel, const LogFn &log);

} // namespace quorrin::trim_clip
