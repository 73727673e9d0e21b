#pragma once

// The Interpolate pipeline: one video, or every video of a folder, retimed (a speed percentage),
// brought to an output frame rate (motion-interpolated in-between frames when the video gets slower
// or the rate higher) and resized. Outputs go into a new subfolder named after speed and rate
// ("80_30fps", then "80_30fps (1)", ...) and keep their file names.
//
// Plain engine code: the text readers and formatters of the tab's fields, the field arithmetic, the
// explanation text and the ffmpeg arguments are pure and exposed for checking; run_pipeline() is the
// job function of the tab's TabJob.

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/settings_keys.h"
#include "quorrin/engine/media/media.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>

namespace quorrin::interpolate {

inline constexpr auto SECTION = keys::interpolate::SECTION;

inline constexpr auto MODE_FILE = "File";
inline constexpr auto MODE_FOLDER = "Folder";

// Extensions of the videos a folder run takes, compared in lower case.
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS{".mkv", ".webm", ".avi", ".mov", ".mp4"};

// Time limit of one video's ffmpeg run, in seconds.
inline constexpr int VIDEO_TIMEOUT_SECONDS = 3600;

// ---- Numbers as the fields show and read them.

// v with three decimals, trailing zeros and a trailing point removed: 100, 29.97, 62.5.
QString fmt_number(double value);
// fmt_number with the point written as "p", for names: 62.5 -> 62p5.
QString token_number(double value);
// The output folder's name: "80_30fps", "62p5_29p97fps".
QString folder_token(double speed_percent, double fps);
// Seconds as "mm:ss", or "h:mm:ss" from one hour on, rounded half to even, never negative.
QString format_duration(double seconds);
// "90", "1:30", "1:30.5", "1:02:03" in seconds; nothing for an empty text, a part that is no number,
// or more than three parts.
std::optional<double> parse_duration(const QString &text);
// The field's number: surrounding blanks and trailing percent signs ignored; fallback when the rest
// is no finite number.
double to_float(const QString &text, double fallback);
// The field's whole number: the text read as a finite number and truncated toward zero (12.7 -> 12);
// fallback otherwise.
int to_int(const QString &text, int fallback);
// v when even, else v + 1.
int even(int value);

// ---- Folders and names.

// The regular files directly in folder with one of VIDEO_EXTENSIONS, sorted by file name compared in
// lower case; empty when folder is no folder.
QStringList iter_videos(const QString &folder);

// The video a mode and path stand for as the size and timing example: in File mode the path when it
// is an existing file, in Folder mode the first video of the folder; empty when there is none.
QString sample_video(const QString &mode, const QString &path);
// Every video a run over mode and path processes (the same rules; in Folder mode all of them).
QStringList run_videos(const QString &mode, const QString &path);

// ---- Field arithmetic (aspect is the sample's width / max(1, height)).

// Speed percent that plays sample_duration in new_duration seconds.
double speed_for_duration(double sample_duration, double new_duration);
// New duration of sample_duration at speed_percent.
double duration_for_speed(double sample_duration, double speed_percent);
// The other side of a proportional resize: even and at least 2.
int height_for_width(int width, double aspect);
int width_for_height(int height, double aspect);
// A sample side scaled by percent: even and at least 2.
int resized_side(int side, double percent);

// "Sample: {name} | Duration: 00:12 | FPS: 24 | Size: 64x64 | Frames: 288".
QString information_line(const VideoInfo &info);

// What the explanation text is computed from: the fields as typed and the sample's probe (nothing
// without a readable sample).
struct ExplanationInput {
    std::optional<VideoInfo> info;
    QString speed_text;
    QString fps_text;
    QString width_text;
    QString height_text;
    bool folder_mode = false;
};

// The read-only explanation of what the settings will do (lines joined by "\n").
QString explanation_text(const ExplanationInput &input);

// ---- Running.

// The settings a run uses, read from the interpolate section; unusable values take their defaults.
struct InterpolateSettings {
    double speed_percent = 100;
    double fps = 30;
    int width = 0;
    int height = 0;

    static InterpolateSettings from_section(const ordered_json &section);
};

// The ffmpeg command for one video (program first): retime by speed, minterpolate to fps when the
// video gets slower or fps is above its own rate (else the fps filter), scale to width x height,
// audio copied (with "-shortest" at speed 1 or more) or dropped when there is none.
QStringList build_ffmpeg_args(const QString &video, const QString &output, const VideoInfo &info, double speed,
                              double fps, int width, int height);

// What the tab hands to a run: the videos, mode and path as they were when Process was pressed, and
// the section as saved then.
struct RunRequest {
    QStringList videos;
    QString mode;
    QString path;
    ordered_json section;
};

// The job function of the Interpolate tab. Returns "Interpolate complete."; fails with "Select a valid
// video or folder." without videos and with the MediaError of a failed, timed-out or stopped step.
// Outputs finished before a failure or Stop stay where they are.
QString run_pipeline(const RunRequest &request, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress);

} // namespace quorrin::interpolate
