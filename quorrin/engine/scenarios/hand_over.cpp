/*
 * Works out which image an event starts from and, for a guarded event, matches its colours to the
 * chain's start. hand_over_into gathers the facts without making files. Its result then goes
 * either to input_image_of, which runs ffmpeg and adds to the record, or to recovered_input_image,
 * which picks among files already on disk. Both use the same path rule, so a recovered prompt is
 * matched with the frame extracted earlier.
 */
#include "quorrin/engine/scenarios/hand_over.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/engine/scenarios/seam_guard.h"

#include <QDir>
#include <QFileInfo>

namespace quorrin::runner {

namespace {

// The name depends on the clip alone, so extraction and recovery arrive at the same file. Just the
// last suffix is dropped: take.02.mp4 gives take.02_last_frame.png.
QString last_frame_path(const RunSession &s, const QString &previous_video)
{
    return QDir(s.last_frames_folder).filePath(QFileInfo(previous_video).completeBaseName() + u"_last_frame.png"_s);
}

QString last_frame_of(const RunSession &s, const QString &previous_video)
{
    if (previous_video.isEmpty() || !QFileInfo(previous_video).isFile())
        throw Error("Cannot use previous last frame because the previous video is missing.");
    const QString output = last_frame_path(s, previous_video);
    // Made by the first extraction, so a run without dependent events leaves no empty folder.
    if (!QDir().mkpath(s.last_frames_folder))
        throw Error(u"Could not create the folder %1"_s.arg(native(s.last_frames_folder)));
    s.log(u"Extracting previous last frame"_s);
    // -sseof counts from the end of the input, so reading starts 0.1 s before it; -y lets a
    // repeated render replace the earlier frame.
    run_process(ffmpeg_args("-y", "-sseof", "-0.1", "-i", native(previous_video), "-vframes", "1", native(output)),
                {.log = s.media_log_fn(), .cancel = s.callbacks.cancel, .timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS});
    if (!QFileInfo(output).isFile())
        throw Error("Last-frame extraction failed.");
    return output;
}

} // namespace

HandOver hand_over_into(const RunSession &s, size_t index)
{
    const ScenarioEvent &event = s.project.events.at(index);
    HandOver out;
    // The first event has nothing above it. When the event above has no result, previous_video
    // stays empty and last_frame_of throws later.
    if (event.use_previous_last_frame && index > 0) {
        if (const auto above = s.result_of(s.project.events.at(index - 1).id))
            out.previous_video = above->primary_video_path;
    }
    // With the guard, a dependent event starts from its last frame colour-matched to the chain's start.
    out.reference = s.seam_guard ? s.chain_references.value(event.id) : QString();
    // An event that has a reference but starts from its own image gets a record and no colour
    // match.
    out.guarded = event.use_previous_last_frame && !out.reference.isEmpty();
    if (!out.reference.isEmpty()) {
        out.record = ordered_json::object();
        out.record["reference_image"] = u8(native(out.reference));
    }
    return out;
}

QString recovered_input_image(const RunSession &s, const ScenarioEvent &event, const HandOver &hand_over)
{
    QString input_image =
        event.use_previous_last_frame ? last_frame_path(s, hand_over.previous_video) : event.image_path;
    if (hand_over.guarded && QFileInfo(colour_matched_path(input_image)).isFile())
        input_image = colour_matched_path(input_image);
    return input_image;
}

QString input_image_of(const RunSession &s, const ScenarioEvent &event, int n, HandOver &hand_over)
{
    // Must come before reference_frame: last_frame_of creates the last-frames folder, which
    // reference_frame writes into without creating it.
    QString input_image = event.use_previous_last_frame ? last_frame_of(s, hand_over.previous_video) : event.image_path;
    if (hand_over.guarded) {
        const QString frame = reference_frame(s, s.chain_heads.value(event.id));
        hand_over.record["reference_frame"] = u8(native(frame));
        // Without a rendered first frame, the chain's reference image is the colour target
        // instead.
        const HandOverCorrection corrected =
            correct_hand_over(frame.isEmpty() ? hand_over.reference : frame, input_image);
        s.log(u"Event %1: last frame colour-matched to the chain's start (\u0394E %2 before)"_s.arg(n).arg(
            corrected.record["correction"]["delta_e_before"].get<double>(), 0, 'f', 1));
        hand_over.record["hand_over"] = corrected.record;
        input_image = corrected.image;
    }
    return input_image;
}

QString reference_frame(const RunSession &s, const QString &head_event_id)
{
    const std::optional<ScenarioEventResult> head = s.result_of(head_event_id);
    if (!head || !QFileInfo(head->primary_video_path).isFile())
        return {};
    const QString path = QDir(s.last_frames_folder)
                             .filePath(QFileInfo(head->primary_video_path).completeBaseName() + u"_first_frame.png"_s);
    // The name comes from the head clip, so later events of the chain reuse the file instead of
    // running ffmpeg again.
    if (!QFileInfo(path).isFile()) {
        run_process(ffmpeg_args("-y", "-i", native(head->primary_video_path), "-vframes", "1", native(path)),
                    {.log = debug_log, .cancel = s.callbacks.cancel, .timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS});
    }
    return QFileInfo(path).isFile() ? path : QString();
}

} // namespace quorrin::runner
