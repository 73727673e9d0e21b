#pragma once

// One-frame video previews in a QLabel. A grab runs ffmpeg for as long as it takes (at most
// PREVIEW_TIMEOUT_SECONDS): tabs that must stay responsive grab with grab_video_frame on a job thread
// and show the result with show_video_frame on the GUI thread; render_video_frame_to_label does both
// in one blocking call.

#include <QImage>
#include <QString>
#include <QStringList>

class QLabel;

namespace quorrin {

// Longest time one frame grab may take before ffmpeg is stopped and the preview counts as failed.
inline constexpr int PREVIEW_TIMEOUT_SECONDS = 20;
inline constexpr int PREVIEW_MIN_HEIGHT = 260;

// Prepares a label as a preview area: the text centred both ways, no stretching of the picture (it
// is scaled to fit when set), and at least PREVIEW_MIN_HEIGHT pixels high.
void setup_preview_label(QLabel *label, const QString &text = QStringLiteral("No preview"));

// What a grab found: a frame, no video file at all, or no frame (ffmpeg failed, timed out, could not
// be started, or wrote no frame, for instance for a timestamp past the end).
struct VideoFrame {
    enum class Status { Frame, NoVideo, Unavailable };
    Status status = Status::Unavailable;
    QImage image; // the frame at its own size, for Frame
};

// Grabs the frame at timestamp seconds (negative counts as 0) of video into temp_name in the system
// temporary folder and reads it back. Touches no widget: safe on any thread, but two grabs under the
// same temp_name must not run at the same time. The image file is replaced by the next grab under
// the same name and left in place.
VideoFrame grab_video_frame(const QString &video, double timestamp,
                            const QString &temp_name = QStringLiteral("qrn_video_preview.jpg"));

// Shows a grab in the label: the frame scaled to fit the label's current size with its aspect ratio
// kept, or the text "No preview" / "Preview unavailable". Returns true when a frame is shown. GUI
// thread only.
bool show_video_frame(QLabel *label, const VideoFrame &frame);

// Grabs the frame at timestamp seconds (negative counts as 0) of video into temp_name in the system
// temporary folder, and shows it in the label scaled to fit the label's current size with its
// aspect ratio kept. The image file is replaced by the next grab under the same name and left in
// place. Returns true when the label now shows a frame of this video; otherwise the label reads "No
// preview" (the video is not an existing file) or "Preview unavailable" (ffmpeg failed, timed out,
// could not be started, or wrote no frame, for instance for a timestamp past the end).
bool render_video_frame_to_label(const QString &video, QLabel *label, double timestamp = 0.0,
                                 const QString &temp_name = QStringLiteral("qrn_video_preview.jpg"));

namespace media_detail {
// The ffmpeg arguments of a preview grab (program first); "-ss" stands before "-i" so that ffmpeg
// seeks in the input instead of decoding up to the timestamp.
QStringList preview_frame_args(const QString &video, double timestamp, const QString &image_path);
} // namespace media_detail

} // namespace quorrin
