#pragma once

// One-frame video previews in a QLabel. setup_preview_label, render_video_frame_to_label and
// show_frame_in_label touch the label and run on the GUI thread only; render_video_frame_to_label
// blocks it for as long as ffmpeg runs (at most PREVIEW_TIMEOUT_SECONDS). grab_video_frame touches no
// widget and is meant for background jobs, so that typing a path never waits for ffmpeg.

#include <QImage>
#include <QString>
#include <QStringList>

class QLabel;

namespace quorrin {

class CancelFlag;

// Longest time one frame grab may take before ffmpeg is stopped and the preview counts as failed.
inline constexpr int PREVIEW_TIMEOUT_SECONDS = 20;
inline constexpr int PREVIEW_MIN_HEIGHT = 260;

// Prepares a label as a preview area: the text centred both ways, no stretching of the picture (it
// is scaled to fit when set), and at least PREVIEW_MIN_HEIGHT pixels high.
void setup_preview_label(QLabel *label, const QString &text = QStringLiteral("No preview"));

// Grabs the frame at timestamp seconds (negative counts as 0) of video and shows it in the label
// scaled to fit the label's current size with its aspect ratio kept (see grab_video_frame for where
// the frame is written). Returns true when the label now shows a frame of this video; otherwise the
// label reads "No preview" (the video is not an existing file) or "Preview unavailable" (ffmpeg
// failed, timed out, could not be started, or wrote no frame, for instance for a timestamp past the
// end).
bool render_video_frame_to_label(const QString &video, QLabel *label, double timestamp = 0.0);

// Grabs the frame at timestamp seconds (negative counts as 0) of video and returns it; a null image
// when the video is no file or the grab fails in any way (the reason is logged). ffmpeg writes the
// frame into a private folder of this grab alone (make_work_dir), removed before the call returns,
// so concurrent grabs never meet and no frame file is left for another tool to pick up. Safe on any
// thread. A set cancel flag ends a running grab at once.
QImage grab_video_frame(const QString &video, double timestamp, const CancelFlag *cancel = nullptr);

// Shows image in the label scaled to fit its current size with the aspect ratio kept; a null image
// shows "Preview unavailable".
void show_frame_in_label(QLabel *label, const QImage &image);

namespace media_detail {
// The ffmpeg arguments of a preview grab (program first); "-ss" stands before "-i" so that ffmpeg
// seeks in the input instead of decoding up to the timestamp.
QStringList preview_frame_args(const QString &video, double timestamp, const QString &image_path);
} // namespace media_detail

} // namespace quorrin
