#pragma once

// The Encode Merge pipeline: a folder of mp4 clips becomes one finished video. Every clip is
// re-encoded to one size and frame rate, the first one can carry the brand logo and a title, the
// clips are joined with cross-fades, optional music is looped and faded under the result, and the
// finished file is probed and checked.
//
// Everything here is plain engine code (no widgets): run_pipeline() is the job function the Encode
// Merge tab runs in a TabJob, and the smaller pieces are exposed so that they can be checked on their
// own. All media work goes through run_process() and get_video_info().

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/settings_keys.h"
#include "quorrin/engine/media/media.h"

#include <QDate>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace quorrin::encode_merge {

inline constexpr auto SECTION = keys::encode_merge::SECTION;

// Time limits of the ffmpeg steps, in seconds.
inline constexpr int CLIP_TIMEOUT_SECONDS = 1800;  // each clip encode, the intro clip and the audio step
inline constexpr int MERGE_TIMEOUT_SECONDS = 3600; // the merge

inline constexpr auto BRAND_NONE = "None";
inline constexpr auto BRAND_ZELMARK = "zelmark";
inline constexpr auto INTRO_OVERLAY_FIRST = "Overlay on first";
inline constexpr auto INTRO_DUPLICATE_FIRST = "Duplicate first";
inline constexpr auto PRESET_CUSTOM = "Custom";

// A named wiggle setting. The wiggle values are kept in the settings and the controls only; no step
// of the pipeline reads them.
struct WigglePreset {
    std::string_view name;
    int cam_motion;
    int s_wiggle;
    std::string_view wiggle_mode;
};

inline constexpr std::array<WigglePreset, 4> WIGGLE_PRESETS{{
    {"Low", 1, 10, "Flow"},
    {"Medium", 3, 9, "Flow"},
    {"High", 10, 6, "Flow"},
    {"Scatter", 12, 5, "Scatter"},
}};

// The preset row called name, or null (also for "Custom").
const WigglePreset *find_wiggle_preset(const QString &name);

// The items of the choice boxes, in display order.
QStringList wiggle_modes();        // Flow, Scatter
QStringList wiggle_preset_names(); // Custom, Low, Medium, High, Scatter
QStringList brand_choices();       // None, zelmark
QStringList intro_modes();         // Overlay on first, Duplicate first

// How the section's numbers are read: an integral JSON number or a decimal whole-number text.
inline constexpr NumberTolerance SETTING_NUMBERS{.text = true};

// The settings the pipeline runs from, read from the encode_merge section. Missing keys take their
// defaults; a number field that is present but not a whole number is an error naming the key.
struct EncodeMergeSettings {
    QString source_folder;
    QString audio_path;
    QString title;
    QString brand;
    QString brand_intro_mode;
    int width = 0;
    int height = 0;
    int fps = 0;
    int cross_x = 0;
    int truncate = 0;

    static EncodeMergeSettings from_section(const ordered_json &section);
};

// Every regular file directly in folder whose extension is ".mp4" in any letter case, sorted by file
// name compared in lower case.
QStringList list_source_clips(const QString &folder);

// The prefix of the intro clips the pipeline writes (into the encoded folder).
inline constexpr auto INTRO_FILE_PREFIX = "_logo_title_";

// clips without what this tool itself writes into a source folder: the final file of title, its
// ".noaudio.mp4" intermediate and intro clips (names compared ignoring letter case). The final file
// sorts among the clips, and a second run in the same folder must not merge the first run's result
// back in. left_out, when given, receives the file names that were left out.
QStringList without_own_outputs(const QStringList &clips, const QString &title, QStringList *left_out = nullptr);

// The checks made before anything is written or any ffmpeg started, in this order: the numbers are
// whole numbers, source folder, title, width and height positive and even, FPS positive, mp4 clips in
// the folder (this tool's own outputs not counted), audio file. Returns the first problem as one plain
// line, or nothing. Lists the source folder itself (one directory, not its subfolders).
std::optional<QString> first_problem(const ordered_json &section);

// Lets a joined chain video made by a scenario run stand in for the segments it contains. Reads every
// "metadata.json" below runs_dir; clips marked there as represented by an existing joined video are
// replaced by that video (once, even when it lies outside the source folder), and the list is sorted
// by file name again. Unreadable records are skipped. Returns clips unchanged when nothing matched.
QStringList scenario_preferred_files(const QStringList &clips, const QString &runs_dir, const LogFn &log);
// The same over the application's scenario runs folder.
QStringList scenario_preferred_files(const QStringList &clips, const LogFn &log);

// "{yyyy-MM-dd}_{width}_{height}_{fps}", the folder that receives the encoded clips.
QString encoded_folder_name(const QDate &date, int width, int height, int fps);

// The -vf chain of a clip encode: optional trim of the first frames, scale to cover, centre crop, fps.
QString clip_filter_chain(int width, int height, int fps, int truncate);
// The complete clip encode command, ffmpeg path first.
QStringList clip_encode_args(const QString &clip, const QString &encoded, int width, int height, int fps, int truncate);

// Where the logo and the title go on the intro clip.
struct IntroGeometry {
    int target_w = 0;
    int target_h = 0;
    int logo_x = 0;
    int logo_y = 0;
    int title_y = 0;
    int font_size = 0;

    friend bool operator==(const IntroGeometry &, const IntroGeometry &) = default;
};

// The logo scaled to three quarters of the shorter side, centred horizontally with its centre at 60 %
// of the height; the title's top at 20 % of the height, its size width / 25 but at least 30.
IntroGeometry intro_geometry(QSize logo, int width, int height);

// ---- Filter-graph text. A value inside a filter graph is read twice by ffmpeg: once by the graph
// parser and once by the filter's option parser, and drawtext's text a third time for its %{...}
// expansions. Each level needs its own escaping, or a value holding a quote, colon, comma, bracket,
// semicolon, backslash or percent sign breaks the graph or is drawn differently.

// Escapes a value for a filter's option parser: a backslash before every \ ' and :.
QString escape_filter_option(const QString &value);
// Quotes an escaped option value for the graph parser: '...' with every ' written as '\''.
QString quote_for_filter_graph(const QString &value);
// The complete drawtext text value for the graph, so that the title is drawn exactly as given.
// "It's" becomes 'It\'\''s' (the option parser sees It\'s).
QString drawtext_text_value(const QString &title);
// The complete fontfile value for the graph: 'C\:/Windows/Fonts/times.ttf' on Windows.
QString drawtext_fontfile_value(const QString &font_file);

// The serif font drawn for the title: C:/Windows/Fonts/times.ttf on Windows; elsewhere the first
// installed of Liberation Serif (metrically equal to Times) and DejaVu Serif, else what fontconfig
// offers for "serif", else the Windows path (the run then reports ffmpeg's failure).
QString title_font_file();

// The intro clip's -filter_complex graph, ending in the label [outv].
QString intro_filter_graph(const IntroGeometry &geometry, const QString &title, const QString &font_file);

// Cross-fade length in seconds: cross_x frames at fps, but never below 0.05 s (so 0 still fades).
double crossfade_seconds(int cross_x, int fps);

// The xfade chain over clips of these durations: one "[prev][k:v]xfade=..." line per joint, joined
// by ";". last_label receives the label of the chain's end ("[x2]" for three clips).
QString xfade_filter_graph(const std::vector<double> &durations, double fade, QString *last_label = nullptr);

// The music graph for a video of duration seconds: looped, cut to the video, 0.8 volume, 5 s fades.
QString audio_filter_graph(double duration);

// Joins clips into output (one clip: an even-size re-encode; more: the xfade chain). brand only
// names the merge in the log.
// progress, when given, receives the share of the output's frames written (0..100).
void merge_files(const QStringList &clips, const QString &output, int fps, int cross_x, const QString &brand,
                 CancelFlag &cancel, const LogFn &log, const ProgressFn &progress = {});

// Lays audio (looped and faded) under the video of no_audio, writing output; the video is copied.
// progress as for merge_files.
void add_audio(const QString &no_audio, const QString &audio, const QString &output, CancelFlag &cancel,
               const LogFn &log, const ProgressFn &progress = {});

// Checks the finished file against the requested size, rate and audio. Throws Error with the user's
// message on any mismatch; logs "Verified final output: ..." and returns the probe otherwise.
VideoInfo verify_final_output(const QString &path, int width, int height, int fps, bool expect_audio, const LogFn &log);

// The job function of the Encode Merge tab, working from a copy of the settings section taken when
// the run started. Returns the final file's path. When the cancel flag is set as the run ends (by a
// failure or otherwise), every file the run had started to write is deleted and the encoded folder
// removed if that leaves it empty, and the run fails with "Process cancelled.". Every problem of
// first_problem() fails the run before anything is written. Progress: 0..50 over the clip encodes,
// then the intro, the merge and the audio step report their frames between 50 and 95, 95 while the
// result is verified, 100 at the end.
QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress);

} // namespace quorrin::encode_merge
