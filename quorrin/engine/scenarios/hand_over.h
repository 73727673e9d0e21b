#pragma once

// The hand-over into an event: its own source image, or for a dependent event the last frame of the
// clip above it, extracted into the run's last-frames folder (made by the first extraction); with
// seamless chains (seam_guard.h) that frame is colour-matched to the chain's start before upload, and
// the chain's reference frame is taken once beside the last frames.

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/scenarios/runner_internal.h"

#include <QString>

#include <cstddef>

namespace quorrin {
struct ScenarioEvent;
}

namespace quorrin::runner {

// What event `index` starts from, before any image is made. (The exception check sees the JSON
// member's destructor, as for ScenarioEventResult.)
struct HandOver {                  // NOLINT(bugprone-exception-escape)
    QString previous_video;        // a dependent event's clip above; empty otherwise or when missing
    QString reference;             // with the seam guard, the chain's reference image; empty otherwise
    bool guarded = false;          // a dependent event whose last frame is colour-matched
    ordered_json record = nullptr; // the guard's record of a chained event ("seam_guard"); null outside
};
HandOver hand_over_into(const RunSession &s, size_t index);

// The image a prompt queued before the run stopped was given (nothing is extracted again): the source
// image, or the last frame already extracted, colour-matched when that file is there.
QString recovered_input_image(const RunSession &s, const ScenarioEvent &event, const HandOver &hand_over);

// The image to upload for event number n (1-based): the source image, or the last frame of the clip
// above, extracted now (Error when that clip is missing or ffmpeg makes no frame) and, when guarded,
// colour-matched to the chain's start (what was done goes into hand_over.record).
QString input_image_of(const RunSession &s, const ScenarioEvent &event, int n, HandOver &hand_over);

// The chain's reference as the renderer delivered it: the first frame of the chain's first clip,
// extracted once beside the last frames. Colours are matched to it rather than to the source file, so
// that what every render loses alike (chroma subsampling, the encoder's rounding) is not taken for
// drift and "corrected" into the chain. Empty when that clip is not there.
QString reference_frame(const RunSession &s, const QString &head_event_id);

} // namespace quorrin::runner
