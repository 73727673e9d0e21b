/*
 * Measures colour drift and repeated frames along a chain of clips and turns the findings into a
 * corrected image, colour tables and ffmpeg arguments. correct_hand_over treats a single extracted
 * frame, while plan_seamless_join examines whole clips; both go through match_colour and
 * colour_transform_record. The plan's clips feed seamless_join_filter, and its string goes into
 * seamless_join_arguments. Both calls need the same clips in the same order, since the graph
 * addresses inputs by index. The tables must still exist in the work folder when ffmpeg runs that
 * graph.
 */
#include "quorrin/engine/scenarios/seam_guard.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/video/encode_merge_pipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Applies to each ffmpeg extraction separately, so planning a long chain can take several times
// this long.
constexpr int FRAME_TIMEOUT_SECONDS = 120;
constexpr int DEFAULT_JOIN_FPS = 18;

double rounded(double value)
{
    // 1.23456 becomes 1234.56, rounds to 1235 and comes back as 1.235.
    return std::round(value * 1000.0) / 1000.0;
}

ordered_json triple(const Lab &values)
{
    return ordered_json::array({rounded(values[0]), rounded(values[1]), rounded(values[2])});
}

// An image read for its statistics, or a null image when it cannot be read.
QImage read_or_null(const QString &path)
{
    // A failure becomes a null image so that the caller decides: plan_seamless_join goes on
    // without a second frame, last frame or reference, but not without a first frame.
    try {
        return read_first_frame(path);
    } catch (const Error &) {
        return {};
    }
}

} // namespace

bool is_repeated_frame(double seam_difference, double next_difference)
{
    // With a next difference of 10 the limit is max(2, 5) = 5, so a seam of 4 is a repeat and 5.5
    // is not. With 20 the half would be 10, but the cap of 6 holds. In a still clip, with 0, the
    // floor of 2 applies.
    return seam_difference <= REPEAT_MAX_DIFFERENCE && seam_difference <= std::max(REPEAT_FLOOR, next_difference / 2);
}

ordered_json colour_transform_record(const ColourTransform &transform, const ColourStats &target)
{
    ordered_json out = ordered_json::object();
    out["space"] = "CIELAB";
    out["mean_shift"] = triple(transform.mean_shift());
    out["spread_scale"] = triple(transform.scale);
    // Both distances run to the reference's mean. The second starts from the mean the transform
    // aims at, so it shows any shift left uncorrected.
    out["delta_e_before"] = rounded(delta_e(transform.source_mean, target.mean));
    out["delta_e_after"] = rounded(delta_e(transform.target_mean, target.mean));
    return out;
}

QString colour_matched_path(const QString &extracted_frame)
{
    const QFileInfo info(extracted_frame);
    // Only the last extension is dropped: "shot.v2.png" gives "shot.v2_colour_matched.png".
    return info.dir().filePath(info.completeBaseName() + u"_colour_matched.png"_s);
}

HandOverCorrection correct_hand_over(const QString &reference_image, const QString &extracted_frame)
{
    // Both images are read before anything is written, so an unreadable one leaves no corrected
    // frame behind. The frame is written even for an identity transform, so the returned image
    // path can be used without a further check.
    const ColourStats target = colour_stats(read_first_frame(reference_image));
    const QImage frame = read_first_frame(extracted_frame);
    const ColourTransform transform = match_colour(colour_stats(frame), target);
    HandOverCorrection out;
    out.image = colour_matched_path(extracted_frame);
    write_image(apply_colour_transform(frame, transform), out.image);
    out.record = ordered_json::object();
    out.record["extracted_frame"] = u8(QDir::toNativeSeparators(extracted_frame));
    out.record["corrected_frame"] = u8(QDir::toNativeSeparators(out.image));
    out.record["correction"] = colour_transform_record(transform, target);
    return out;
}

QString seamless_join_filter(const std::vector<SeamClip> &clips, bool with_audio)
{
    // Two silent clips, the second losing its first frame, give
    // "[0:v]setpts=PTS-STARTPTS[v0];[1:v]trim=start_frame=1,setpts=PTS-STARTPTS[v1];[v0][v1]concat=n=2:v=1:a=0[v]".
    QStringList parts;
    QString inputs;
    for (size_t i = 0; i < clips.size(); ++i) {
        const SeamClip &clip = clips[i];
        QString video = u"[%1:v]"_s.arg(i);
        if (clip.drop_first_frame)
            video += u"trim=start_frame=1,"_s;
        // trim keeps the original time stamps, so the reset must come after it: concat expects
        // every segment to start at zero.
        video += u"setpts=PTS-STARTPTS"_s;
        if (!clip.lut_file.isEmpty()) {
            // Backslashes are escape characters in a filter graph, hence the forward slashes. The
            // option is escaped first and then quoted for the graph, because ffmpeg undoes the two
            // levels in the opposite order.
            video += u",lut3d=file="_s + encode_merge::quote_for_filter_graph(encode_merge::escape_filter_option(
                                             QString(clip.lut_file).replace(u'\\', u'/')));
        }
        video += u"[v%1]"_s.arg(i);
        parts << video;
        inputs += u"[v%1]"_s.arg(i);
        if (with_audio) {
            QString audio = u"[%1:a]"_s.arg(i);
            // The sound loses the duration of the dropped picture, 0.062500 seconds at 16 fps. The
            // rate check avoids a division by zero.
            if (clip.drop_first_frame && clip.fps > 0)
                audio += u"atrim=start=%1,"_s.arg(1.0 / clip.fps, 0, 'f', 6);
            audio += u"asetpts=PTS-STARTPTS[a%1]"_s.arg(i);
            parts << audio;
            // concat takes its inputs segment by segment, so the labels must alternate as
            // [v0][a0][v1][a1].
            inputs += u"[a%1]"_s.arg(i);
        }
    }
    parts << inputs + u"concat=n=%1:v=1:a=%2[v]"_s.arg(clips.size()).arg(with_audio ? 1 : 0) +
                 (with_audio ? u"[a]"_s : QString());
    return parts.join(u';');
}

QStringList seamless_join_arguments(const std::vector<SeamClip> &clips, const QString &filter, bool with_audio, int fps,
                                    const QString &output)
{
    QStringList args{u"-y"_s};
    // The order of the inputs defines the indices that "[0:v]", "[1:v]" and so on refer to in the
    // graph.
    for (const SeamClip &clip : clips)
        args << u"-i"_s << clip.video;
    args << u"-filter_complex"_s << filter << u"-map"_s << u"[v]"_s;
    if (with_audio)
        args << u"-map"_s << u"[a]"_s;
    args << u"-r"_s << QString::number(fps == 0 ? DEFAULT_JOIN_FPS : fps) << u"-c:v"_s << u"libx264"_s << u"-pix_fmt"_s
         << u"yuv420p"_s << output;
    return args;
}

bool SeamJoinPlan::needs_reencode() const
{
    return std::any_of(clips.begin(), clips.end(),
                       [](const SeamClip &clip) { return clip.drop_first_frame || !clip.lut_file.isEmpty(); });
}

// Works in two passes: the first extracts the frames of every clip, the second compares each clip
// with the reference and with its predecessor. frames, plan.clips and plan.records share one
// index.
SeamJoinPlan plan_seamless_join(const QString &reference_image, const QStringList &videos, const QString &work_folder,
                                const LogFn &log, const CancelFlag *cancel)
{
    const QDir work(work_folder);
    const RunOptions options{.log = log, .cancel = cancel, .timeout_seconds = FRAME_TIMEOUT_SECONDS};
    struct Frames {
        QImage first;
        QImage second;
        QImage last;
    };
    std::vector<Frames> frames;
    SeamJoinPlan plan;
    // concat needs the same streams in every segment, so one clip without sound makes the whole
    // join silent.
    plan.with_audio = !videos.isEmpty();
    for (qsizetype i = 0; i < videos.size(); ++i) {
        const QString video = QDir::toNativeSeparators(videos[i]);
        const VideoInfo info = get_video_info(video);
        plan.with_audio = plan.with_audio && info.has_audio;
        plan.clips.push_back({.video = video, .fps = info.fps, .drop_first_frame = false, .lut_file = {}});

        // arg() fills in the clip number and leaves %d for ffmpeg, which counts from 1: the second
        // clip gives clip_2_first_1.bmp and clip_2_first_2.bmp.
        const QString first_pattern = work.filePath(u"clip_%1_first_%d.bmp"_s.arg(i + 1));
        run_process(ffmpeg_args("-y", "-i", video, "-vframes", "2", QDir::toNativeSeparators(first_pattern)), options);
        Frames clip;
        clip.first = read_or_null(work.filePath(u"clip_%1_first_1.bmp"_s.arg(i + 1)));
        clip.second = read_or_null(work.filePath(u"clip_%1_first_2.bmp"_s.arg(i + 1)));
        // The final clip has no seam after it, so its last frame stays null.
        if (i + 1 < videos.size()) {
            // "-update 1" keeps overwriting one image, so what stays is the clip's very last frame.
            const QString last = work.filePath(u"clip_%1_last.bmp"_s.arg(i + 1));
            // Placed before the input, -sseof -1 starts reading one second before the end, which
            // spares decoding the whole clip.
            run_process(ffmpeg_args("-y", "-sseof", "-1", "-i", video, "-update", "1", QDir::toNativeSeparators(last)),
                        options);
            clip.last = read_or_null(last);
        }
        if (clip.first.isNull())
            throw Error(u"Could not read the first frame of %1"_s.arg(video));
        frames.push_back(std::move(clip));
    }

    QImage reference = read_or_null(reference_image);
    if (reference.isNull() && !frames.empty())
        reference = frames.front().first;
    const ColourStats target = colour_stats(reference);

    for (size_t i = 0; i < plan.clips.size(); ++i) {
        SeamClip &clip = plan.clips[i];
        const ColourTransform transform = match_colour(colour_stats(frames[i].first), target);
        // An identity transform writes no table; the empty lut_file is what the filter and
        // needs_reencode take as no colour change.
        if (!transform.is_identity()) {
            clip.lut_file = QDir::toNativeSeparators(work.filePath(u"clip_%1.cube"_s.arg(i + 1)));
            QFile file(clip.lut_file);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(cube_lut_text(transform)) < 0)
                throw Error(u"Could not write %1: %2"_s.arg(clip.lut_file, file.errorString()));
        }
        ordered_json record = ordered_json::object();
        record["correction"] = colour_transform_record(transform, target);
        if (i > 0) {
            const double seam = content_difference(frames[i - 1].last, frames[i].first);
            // Without a second frame the clip's motion is unknown, and 0 leaves REPEAT_FLOOR as
            // the limit.
            const double next = frames[i].second.isNull() ? 0.0 : content_difference(frames[i].first, frames[i].second);
            // A missing last frame proves nothing about a repeat, so the clip then keeps its first
            // frame whatever the measured difference.
            clip.drop_first_frame = !frames[i - 1].last.isNull() && is_repeated_frame(seam, next);
            record["seam_difference"] = rounded(seam);
        }
        record["dropped_first_frame"] = clip.drop_first_frame;
        plan.records.push_back(std::move(record));
    }
    return plan;
}

} // namespace quorrin
