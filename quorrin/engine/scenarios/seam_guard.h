#pragma once

// Seamless last-frame chains. Image-to-video renders drift in colour (a cast, saturation, brightness)
// and each hand-over of a last frame carries the drift into the next clip, so a long chain wanders
// away from its start; and a continuing clip opens with the very frame it was given, so the joined
// chain pauses for a frame at every seam. The guard works at both places where the runner sees the
// whole chain:
//
// - at the hand-over, the extracted last frame is colour-matched to the chain's reference (the source
//   image of the chain's first event) before it is uploaded; the corrected frame is written beside the
//   extracted one, which stays as it was;
// - at the join, each clip gets one constant colour transform, computed from its first frame against
//   the reference, and a continuing clip loses its first frame when that repeats the previous clip's
//   last frame (is_repeated_frame). The chain is then re-encoded through one filter graph: per clip
//   an optional trim of the first frame and a lut3d filter reading a generated ".cube" table from the
//   join's private temporary folder, then the concat filter.
//
// Every correction is a global colour_match transform (see colour_match.h for its limits); what was
// applied is recorded in the event's result under "seam_guard" (seam_guard_record and friends).

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/image/colour_match.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quorrin {

// The measure of a repeated frame: content_difference (colour-normalised mean absolute luma
// difference, 8-bit levels). A continuing clip's first frame repeats the previous clip's last frame
// when their difference is at most REPEAT_MAX_DIFFERENCE and at most the larger of REPEAT_FLOOR and
// half the difference between the continuing clip's first two frames: a repeat is as close as a
// re-encode leaves it, and clearly closer than the clip's own motion from one frame to the next.
inline constexpr double REPEAT_MAX_DIFFERENCE = 6.0;
inline constexpr double REPEAT_FLOOR = 2.0;
bool is_repeated_frame(double seam_difference, double next_difference);

// What a transform does, for the records: {"space": "CIELAB", "mean_shift": [dL, da, db],
// "spread_scale": [sL, sa, sb], "delta_e_before": <distance of the means before>, "delta_e_after":
// <after>}, numbers rounded to 3 decimals.
ordered_json colour_transform_record(const ColourTransform &transform, const ColourStats &target);

// The hand-over's corrected frame beside the extracted one: "<stem>_colour_matched.png".
QString colour_matched_path(const QString &extracted_frame);

// (The exception check sees the JSON member's destructor, as for ScenarioEventResult.)
struct HandOverCorrection {        // NOLINT(bugprone-exception-escape)
    QString image;                 // what to upload: the corrected frame
    ordered_json record = nullptr; // {"extracted_frame", "corrected_frame", "correction": colour_transform_record}
};
// Matches the extracted last frame to the reference and writes the corrected frame. Throws Error
// naming the file when either image cannot be read or the corrected frame cannot be written.
HandOverCorrection correct_hand_over(const QString &reference_image, const QString &extracted_frame);

// One clip of a guarded join.
struct SeamClip {
    QString video;
    double fps = 0;                // its own rate (the trimmed audio is one frame of it)
    bool drop_first_frame = false; // repeats the previous clip's last frame
    QString lut_file;              // the clip's ".cube" table; empty: no colour change
};

// The filter graph of a guarded join: "[i:v]" of each clip, trimmed and colour-corrected as its
// SeamClip says, concatenated into "[v]" (and "[a]" from "[i:a]" when with_audio).
QString seamless_join_filter(const std::vector<SeamClip> &clips, bool with_audio);

// The arguments after the ffmpeg path: "-y", an "-i" per clip, the filter graph, the maps, "-r" fps
// (18 when fps is 0), libx264 in yuv420p, the output.
QStringList seamless_join_arguments(const std::vector<SeamClip> &clips, const QString &filter, bool with_audio, int fps,
                                    const QString &output);

// What the join does to each clip, and the records for the clips' events.
struct SeamJoinPlan {
    std::vector<SeamClip> clips;
    std::vector<ordered_json> records; // per clip: {"correction", "dropped_first_frame", "seam_difference"}
    bool with_audio = false;
    // Some clip gets a colour table or loses its first frame. When none does, the chain is joined as it
    // would be without the guard.
    bool needs_reencode() const;
};

// Looks at the clips' first two frames and last frames (ffmpeg into work_folder, which the caller
// owns and removes) and the reference, and writes each clip's table into work_folder. A reference
// that cannot be read is replaced by the first clip's first frame.
SeamJoinPlan plan_seamless_join(const QString &reference_image, const QStringList &videos, const QString &work_folder,
                                const LogFn &log, const CancelFlag *cancel);

} // namespace quorrin
