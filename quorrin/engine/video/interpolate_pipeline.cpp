/*
 * Turns a tab's saved settings into one ffmpeg run per video, and supplies the field parsing, size
 * arithmetic and texts shown around that run. run_pipeline() probes every input first, then
 * settles speed, rate and size, creates the output folder and passes each probe to
 * build_ffmpeg_args(), whose command goes to run_process(). explanation_text() estimates the same
 * run from the fields as typed and builds the folder name through the same folder_token(). Speed
 * is a percentage in the settings, the fields and the folder name, but a factor (0.8 for 80) in
 * the timing arithmetic and the ffmpeg arguments.
 */
#include "quorrin/engine/video/interpolate_pipeline.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin::interpolate {

namespace {

namespace key = keys::interpolate;

std::optional<double> finite_number(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Pads to at least two digits and never shortens: 7 gives "07", 123 stays "123".
QString two_digits(long long value)
{
    return u"%1"_s.arg(value, 2, 10, QChar(u'0'));
}

} // namespace

// Formats with fixed decimals and then strips: 29.970 becomes 29.97, and 100.000 loses its zeros
// and then its point. The test for a point keeps the stripping away from zeros that belong to a
// whole number.
QString fmt_number(double value)
{
    QString text = QString::number(value, 'f', 3);
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text;
}

QString token_number(double value)
{
    return fmt_number(value).replace(u'.', u'p');
}

// Values that differ only beyond the third decimal share a token: 23.9762 and 23.976 both give
// "23p976fps".
QString folder_token(double speed_percent, double fps)
{
    return token_number(speed_percent) + u'_' + token_number(fps) + u"fps"_s;
}

// Rounds once, before splitting into units, so 59.6 becomes 60 and shows as "01:00" instead of
// "00:60". A non-finite input counts as 0, because converting it to an integer would be undefined.
QString format_duration(double seconds)
{
    const long long total =
        std::max(0LL, static_cast<long long>(round_half_even(std::isfinite(seconds) ? seconds : 0)));
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    const long long rest = total % 60;
    if (hours > 0)
        return u"%1:%2:%3"_s.arg(hours).arg(two_digits(minutes), two_digits(rest));
    return two_digits(minutes) + u':' + two_digits(rest);
}

// Each further part multiplies the sum so far by 60: "1:02:03" runs 1, 62, 3723. Parts are not
// held below 60, so "1:90" gives 150, while an empty part as in "1:" makes the whole text
// unreadable.
std::optional<double> parse_duration(const QString &text_in)
{
    const QString text = text_in.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (!text.contains(u':'))
        return finite_number(text);
    const QStringList parts = text.split(u':');
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    double seconds = 0;
    for (const QString &part : parts) {
        const std::optional<double> value = finite_number(part);
        if (!value)
            return std::nullopt;
        seconds = seconds * 60 + *value;
    }
    return seconds;
}

// The percent signs go first and finite_number() trims again, so "80 %" reads as 80. A lone "%"
// leaves an empty text and yields the fallback.
double to_float(const QString &text_in, double fallback)
{
    QString text = text_in.trimmed();
    while (text.endsWith(u'%'))
        text.chop(1);
    return finite_number(text).value_or(fallback);
}

// The range test has to come before the conversion, since turning a double outside int's range
// into an int is undefined. Unlike to_float(), a trailing percent sign is not removed here, so
// "50%" yields the fallback.
int to_int(const QString &text, int fallback)
{
    const std::optional<double> value = finite_number(text);
    if (!value || std::fabs(*value) >= 2147483647.0)
        return fallback;
    return int(std::trunc(*value));
}

int even(int value)
{
    return value % 2 == 0 ? value : value + 1;
}

// The listing arrives sorted by name and the second sort is stable, so names that differ only in
// letter case keep the order of the first. Hidden files are listed too.
QStringList iter_videos(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return {};
    QStringList videos;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString name = entry.fileName().toLower();
        const bool video = std::any_of(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(),
                                       [&](std::string_view ext) { return name.endsWith(qs(ext)); });
        if (video && entry.isFile())
            videos.append(QDir::cleanPath(entry.absoluteFilePath()));
    }
    std::stable_sort(videos.begin(), videos.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName().toLower() < QFileInfo(b).fileName().toLower();
    });
    return videos;
}

// A mode other than MODE_FOLDER is handled as a single file. That file's path is returned as
// given, whereas folder entries come back as cleaned absolute paths.
QStringList run_videos(const QString &mode, const QString &path)
{
    if (path.isEmpty())
        return {};
    if (mode == QLatin1StringView(MODE_FOLDER))
        return iter_videos(path);
    return QFileInfo(path).isFile() ? QStringList{path} : QStringList{};
}

QString sample_video(const QString &mode, const QString &path)
{
    const QStringList videos = run_videos(mode, path);
    return videos.isEmpty() ? QString() : videos.front();
}

// new_duration must not be 0. A 12 s sample stretched to 15 s gives 80; duration_for_speed() is
// the inverse and turns 80 back into 15.
double speed_for_duration(double sample_duration, double new_duration)
{
    return sample_duration / new_duration * 100.0;
}

double duration_for_speed(double sample_duration, double speed_percent)
{
    return sample_duration / (speed_percent / 100.0);
}

// Rounds to a whole pixel first and to an even one second: width 852 at 16:9 gives 479.25, then
// 479, then 480.
int height_for_width(int width, double aspect)
{
    return std::max(2, even(round_half_even_int(width / aspect)));
}

int width_for_height(int height, double aspect)
{
    return std::max(2, even(round_half_even_int(height * aspect)));
}

// Each side is rounded on its own: 1080 at 37.5 percent gives 405, then 406.
int resized_side(int side, double percent)
{
    return std::max(2, even(round_half_even_int(side * percent / 100.0)));
}

// All values go into one arg() call, so a file name that itself contains text like "%2" is not
// taken for a placeholder.
QString information_line(const VideoInfo &info)
{
    return u"Sample: %1 | Duration: %2 | FPS: %3 | Size: %4x%5 | Frames: %6"_s.arg(
        QFileInfo(info.path).fileName(), format_duration(info.duration), fmt_number(info.fps),
        QString::number(info.width), QString::number(info.height), QString::number(info.total_frames));
}

QString explanation_text(const ExplanationInput &input)
{
    if (!input.info)
        return u"Select a valid video. For Folder mode, the first video is used as the example."_s;
    const VideoInfo &info = *input.info;
    // From here on speed is a factor. The floor keeps zero and negative entries out of the
    // division that gives output_duration.
    const double speed = std::max(0.001, to_float(input.speed_text, 100)) / 100.0;
    const double target_fps = std::max(1.0, to_float(input.fps_text, info.fps));
    const double output_duration = info.duration / speed;
    const int source_frames = info.total_frames;
    // For a 12 s sample with 288 frames at 80 percent and 30 fps: 15 s times 30 is 450 frames, so
    // delta is +162.
    const int output_frames = std::max(1, round_half_even_int(output_duration * target_fps));
    // Widened before subtracting, so the difference cannot overflow an int.
    const long long delta = static_cast<long long>(output_frames) - source_frames;
    const int width = to_int(input.width_text, info.width);
    const int height = to_int(input.height_text, info.height);

    const QString pace = speed < 1 ? u"slower"_s : speed > 1 ? u"faster"_s : u"at the same speed"_s;
    const QString size_note = width == info.width && height == info.height ? u" (same as original)"_s : QString();
    QString frames;
    if (delta > 0) {
        frames = u"This will add about %1 interpolated frames."_s.arg(delta);
    } else if (delta < 0) {
        const long long removed = -delta;
        // From 288 frames to 240, 48 are removed and 288 / 48 reports one out of every 6.
        const int every = std::max(1, round_half_even_int(double(source_frames) / double(std::max(1LL, removed))));
        frames = u"This will remove about %1 frames, roughly one out of every %2 frames."_s.arg(removed).arg(every);
    } else {
        frames = u"This keeps approximately the same total frame count."_s;
    }
    const QString audio = info.has_audio ? u"Audio will be copied back unchanged. If the video duration changes, the "
                                           u"original audio may no longer fit the new timing."_s
                                         : u"No audio stream was detected."_s;
    const QString folder_note = input.folder_mode
                                    ? u"\nFolder mode: every video in the folder will use this one output size. If "
                                      u"other videos have different dimensions, they will be resized to match these "
                                      u"settings."_s
                                    : QString();
    const QString upscale_note = width > info.width || height > info.height
                                     ? u"\nLarger output dimensions are a simple resize. This is not AI upscaling "
                                       u"and will not invent new detail."_s
                                     : QString();

    QString text = u"This will play the video %1 at %2% speed.\n"_s.arg(pace, fmt_number(speed * 100));
    text += u"New duration: %1. Output FPS: %2. Output size: %3x%4%5.\n"_s.arg(
        format_duration(output_duration), fmt_number(target_fps), QString::number(width), QString::number(height),
        size_note);
    text += u"Source frames: %1. Estimated output frames: %2. %3\n"_s.arg(source_frames).arg(output_frames).arg(frames);
    text += audio + folder_note + upscale_note + u'\n';
    // Multiplying the factor back by 100 can leave a tiny floating-point error, which the three
    // decimals of fmt_number() hide.
    text += u"Output files will be written inside a subfolder named %1. If that folder already exists, (1), (2), "
            u"etc. will be added to the folder name."_s.arg(folder_token(speed * 100, target_fps));
    return text;
}

// A section that is not an object is read as an empty one, so every key takes its default.
InterpolateSettings InterpolateSettings::from_section(const ordered_json &section_in)
{
    const ordered_json section = section_in.is_object() ? section_in : ordered_json::object();
    const auto value = [&](SettingKey k) {
        const auto it = section.find(k.name);
        return it != section.end() ? *it : default_setting(k);
    };
    // Tries the stored value, then the key's default, then 0, so a stored value that cannot be
    // read does not stop the run.
    const auto decimal = [&](SettingKey k) {
        return json_decimal(value(k), true).value_or(json_decimal(default_setting(k)).value_or(0));
    };
    // An unreadable side becomes 0 rather than its default, and run_pipeline() replaces a 0 with
    // the first video's side.
    const auto whole = [&](SettingKey k) {
        constexpr NumberTolerance tolerance{.text = true, .fractions = NumberTolerance::Fractions::Truncate};
        return json_int(value(k), tolerance).value_or(0);
    };
    InterpolateSettings s;
    s.speed_percent = decimal(key::SPEED_PERCENT);
    s.fps = decimal(key::FPS);
    s.width = whole(key::WIDTH);
    s.height = whole(key::HEIGHT);
    return s;
}

// speed is the factor, not the percentage, and must be above 0. The filter order matters: setpts
// moves the timestamps first, so the rate filter works on the retimed video, and scaling comes
// last, so interpolation sees the source size.
QStringList build_ffmpeg_args(const QString &video, const QString &output, const VideoInfo &info, double speed,
                              double fps, int width, int height)
{
    const QString rate = QString::number(fps, 'f', 6);
    // Dividing the timestamps slows the video when speed is below 1: at 0.8 a frame at 4 s moves
    // to 5 s. Fixed decimals keep exponent notation out of the filter text.
    QStringList parts{u"setpts=PTS/%1"_s.arg(QString::number(speed, 'f', 8))};
    // Frames have to be invented when the video plays slower or at a higher rate; otherwise dropping
    // frames is enough and much faster.
    if (speed < 1 || fps > info.fps)
        parts.append(u"minterpolate=fps=%1:mi_mode=mci:mc_mode=aobmc:me_mode=bidir"_s.arg(rate));
    else
        parts.append(u"fps=%1"_s.arg(rate));
    parts.append(u"scale=%1:%2"_s.arg(width).arg(height));

    // An explicit -map turns off ffmpeg's automatic stream selection, so audio reaches the output
    // only through the second -map below.
    QStringList args =
        ffmpeg_args("-y", "-i", video, "-filter_complex", u"[0:v]"_s + parts.join(u',') + u"[v]"_s, "-map", "[v]");
    if (info.has_audio) {
        // The audio is copied with its own timing; a faster video ends with the shorter stream.
        args << u"-map"_s << u"0:a?"_s << u"-c:a"_s << u"copy"_s;
        // Left out below speed 1, where the slowed video outlasts the copied audio and would be
        // cut off at the audio's end.
        if (speed >= 1)
            args << u"-shortest"_s;
    } else {
        args << u"-an"_s;
    }
    // The output path must stay last, because ffmpeg applies these options to the output that
    // follows them. yuv420p with libx264 needs even sides, which run_pipeline() provides.
    args << u"-c:v"_s << u"libx264"_s << u"-preset"_s << u"medium"_s << u"-crf"_s << u"18"_s << u"-pix_fmt"_s
         << u"yuv420p"_s << u"-movflags"_s << u"+faststart"_s << output;
    return args;
}

QString run_pipeline(const RunRequest &request, CancelFlag &cancel, const LogFn &log_fn, const ProgressFn &progress_fn)
{
    // Empty callbacks are replaced by ones that do nothing, so the calls below need no test.
    const LogFn log = log_fn ? log_fn : LogFn([](const QString &) {});
    const ProgressFn progress = progress_fn ? progress_fn : ProgressFn([](int, const QString &) {});
    const QStringList &videos = request.videos;
    if (videos.isEmpty())
        throw Error(u"Select a valid video or folder."_s);
    log(u"Found %1 video file(s) to process."_s.arg(videos.size()));

    // Every input is read by ffprobe before anything is written, so a file that is no video is named
    // with ffprobe's reason instead of failing halfway with an exit code.
    const std::vector<VideoInfo> probes = check_video_inputs(videos, &cancel);

    const InterpolateSettings settings = InterpolateSettings::from_section(request.section);
    const double speed = std::max(0.001, settings.speed_percent / 100.0);
    const double fps = std::max(1.0, settings.fps);
    int width = settings.width;
    int height = settings.height;
    // Each zero side is filled separately from the first video, and the result applies to the
    // whole run: 1280 x 0 with a 1920x1080 first video becomes 1280x1080.
    if (width == 0 || height == 0) {
        const VideoInfo &first = probes.front();
        width = width == 0 ? first.width : width;
        height = height == 0 ? first.height : height;
    }
    // Runs after the fill-in, so odd source sizes are covered too: 853 becomes 854, and a negative
    // side becomes 2.
    width = std::max(2, even(width));
    height = std::max(2, even(height));

    // A single file gets its output folder beside it; a folder run gets it inside the chosen
    // folder.
    const QString base =
        request.mode == QLatin1StringView(MODE_FOLDER) ? request.path : QFileInfo(videos.front()).absolutePath();
    const QString folder = next_available_folder(QDir(base).filePath(folder_token(speed * 100, fps)));
    if (!QDir().mkpath(folder))
        throw Error(u"Could not create %1"_s.arg(QDir::toNativeSeparators(folder)));
    log(u"Output folder: %1"_s.arg(QDir::toNativeSeparators(folder)));

    const auto count = videos.size();
    try {
        for (qsizetype i = 0; i < count; ++i) {
            // Catches a stop between two videos; during a video the same flag reaches
            // run_process() through the options.
            if (cancel.is_set())
                throw MediaError(u"Process cancelled."_s);
            const QString &video = videos[i];
            // Relies on probes being in the same order as videos.
            const VideoInfo &info = probes[size_t(i)];
            const QString output = next_available_path(QDir(folder).filePath(QFileInfo(video).fileName()));
            log(u"Processing %1 -> %2"_s.arg(QFileInfo(video).fileName(), QFileInfo(output).fileName()));
            // Counts from one and marks the end of this video's share: with three videos, the
            // second moves the bar from 33 to 66.
            const auto number = i + 1;
            RunOptions options;
            options.log = log;
            options.cancel = &cancel;
            options.timeout_seconds = VIDEO_TIMEOUT_SECONDS;
            // Motion interpolation takes minutes per clip: ffmpeg's frame counter, against the frames
            // the retimed clip will have, moves the bar through this video's share.
            options.progress =
                step_progress(progress, int(double(i) / double(count) * 100), int(double(number) / double(count) * 100),
                              u"Video %1/%2"_s.arg(number).arg(count));
            // Duration divided by speed times rate: 12 s at 0.8 and 30 fps gives 450. The minimum
            // of 1 keeps the total positive for a clip whose probed duration is 0.
            options.progress_total_frames = std::max(1LL, std::llround(info.duration / speed * fps));
            run_process(build_ffmpeg_args(video, output, info, speed, fps, width, height), options);
            progress(int(double(number) / double(count) * 100), u"Processed %1/%2"_s.arg(number).arg(count));
        }
    } catch (...) {
        // Finished outputs stay; a folder the run made and never filled does not.
        QDir().rmdir(folder);
        // Passes the original error on, so the caller sees the step's own message.
        throw;
    }
    return u"Interpolate complete."_s;
}

} // namespace quorrin::interpolate
