#pragma once

// The Encode Brand pipeline: one video is branded with a kit from the brand overlay folder. An intro
// made of the video's first 4 seconds with the kit's logo laid over it goes before the video, and a
// faint watermark is laid over the bottom-right corner of the whole result; either part can be left
// out. Side-by-side 3D video gets each mark once in each half. Everything is written into a
// "Branded" folder beside the video.
//
// The video's sound stays with its picture: behind the intro it is delayed by the intro's length, so
// the intro is silent and every sound plays under the frame it belongs to.
//
// Plain engine code: run_pipeline() is the job function of the Encode Brand tab; the graph and
// argument builders are exposed so that they can be checked on their own.

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/settings_keys.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorrin::encode_brand {

inline constexpr auto SECTION = keys::encode_brand::SECTION;

// Time limits of the ffmpeg steps, in seconds.
inline constexpr int INTRO_TIMEOUT_SECONDS = 600; // cutting the intro, and laying the logo over it
inline constexpr int FINAL_TIMEOUT_SECONDS = 1800;

inline constexpr auto BRANDED_FOLDER = "Branded";
inline constexpr auto INTRO_TEMP_FILE = "intro_temp.mp4";         // in the run's private folder
inline constexpr auto LOGO_INTRO_FILE = "00_intro_with_logo.mp4"; // stays after a normal run
inline constexpr auto INTRO_SECONDS = "4.0";

// The settings a run works from, read from the encode_brand section; missing or unusable values take
// their defaults.
struct EncodeBrandSettings {
    QString video_path;
    QString brand;
    bool include_logo = true;
    bool include_watermark = true;
    bool is_3d = false;

    static EncodeBrandSettings from_section(const ordered_json &section);
};

// Why a run of settings with the kits of overlays must not start, in one line, or nothing: "Select a
// valid video.", "No logo found for {brand} in {overlays}. Add it from Settings." and "Brand {brand}
// has no watermark image; untick Watermark or add one in Settings.". A ticked box is never skipped
// silently: a run that says "Complete" has everything the user asked for.
std::optional<QString> refusal(const EncodeBrandSettings &settings, const QString &overlays);

// A filter graph that lays one image over the video, and how many times the image is given as an
// extra input ("-i image" once per copy, after the inputs the graph already reads).
struct OverlayGraph {
    QString graph;
    int copies = 1;
};

// The logo over the intro (inputs: 0 the intro, then the logo copies), ending in [outv]. Flat: three
// quarters of the frame width, centred. 3D: three quarters of a half's width, centred in each half.
OverlayGraph logo_graph(QSize frame, QSize logo, bool is_3d);

// The watermark over [base] (its copies are inputs first_input, first_input + 1), ending in [outv]:
// at most 15 % of the width (of a half in 3D) and never wider than itself, at a fifth of its own
// opacity, 10 px from the right and bottom edges (of each half in 3D).
OverlayGraph watermark_graph(QSize frame, QSize watermark, int first_input, bool is_3d);

// ffmpeg's arguments (program first) for the intro: the first 4 seconds of video, without audio.
QStringList intro_args(const QString &video, const QString &intro_temp);
// The intro with the logo laid over it.
QStringList logo_intro_args(const QString &intro_temp, const QString &logo, const OverlayGraph &graph,
                            const QString &logo_intro);

// What the final step joins and lays over.
struct FinalInputs {
    QString video;
    std::optional<QString> logo_intro; // put before the video when given
    std::optional<QString> watermark;  // laid over the whole result when given
    QSize frame;                       // of the video
    QSize watermark_size;
    bool is_3d = false;
    bool has_audio = false;   // the video's audio is kept
    double intro_seconds = 0; // the logo intro's length: the audio is delayed by it
    QString result;
};

// The final command: the logo intro and the video concatenated (or the video alone through
// "[0:v]null[base]"), the watermark (a looped still input) over that, H.264 for the web. The video's
// audio is copied as it is without an intro; behind one it is delayed by intro_seconds (whole
// milliseconds, every channel) and encoded as AAC, so that it starts with the video's first frame.
QStringList final_args(const FinalInputs &inputs);

// The job function of the Encode Brand tab, working from a copy of the section taken when the run
// started; overlays is the brand overlay folder. Returns the result's path.
//
// The cut intro is a working file in a private folder of the run (make_work_dir), removed however the
// run ends; the run writes nothing else outside the "Branded" folder. When the cancel flag is set as
// it ends, the logo
// intro (when the run made one) and the result are removed too and the run fails with "Process
// cancelled.": a stopped run leaves neither behind.
QString run_pipeline(const ordered_json &section, const QString &overlays, CancelFlag &cancel, const LogFn &log,
                     const ProgressFn &progress);
// The same with the application's brand overlay folder.
QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress);

} // namespace quorrin::encode_brand
