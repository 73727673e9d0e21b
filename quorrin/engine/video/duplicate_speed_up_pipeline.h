#pragma once

// The Duplicate Speed Up pipeline: a folder of mp4 clips becomes a longer numbered series in the same
// folder. The source clips are numbered (001_a.mp4, ...) and the renaming recorded in
// "_rename_mapping.txt"; a cropped variant of the first and of the last clip joins them; every clip of
// that series is then copied in rounds, each round faster than the one before; finally the first
// few clips of the series get a copy at the final speed. Every generated name starts with a running
// number of at least three digits, so sorting by name follows the order of creation.
//
// Plain engine code: run_pipeline() is the job function of the tab's TabJob, revert_folder() undoes
// the numbering, and the name and filter builders are exposed so that they can be checked alone.

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/settings_keys.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quorrin::duplicate_speed_up {

inline constexpr auto SECTION = keys::duplicate_speed_up::SECTION;

// Marks a numbered folder; one "source name|numbered name" line per numbered source clip.
inline constexpr auto MAPPING_FILE_NAME = "_rename_mapping.txt";

// Time limit of each crop and speed copy, in seconds.
inline constexpr int COPY_TIMEOUT_SECONDS = 1800;

// Percentages cut from each side of the two crop clips.
struct CropPercent {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

// The settings a run works from, read from the duplicate_speed_up section. A value that is missing
// or no whole number (a number or a decimal text) takes its default; a crop side missing from the
// crop object counts as 0.
struct DuplicateSpeedUpSettings {
    QString folder;
    int duplicates = 0;
    int speed_up = 0;
    int final_count = 0;
    int final_speed = 0;
    CropPercent crop;

    static DuplicateSpeedUpSettings from_section(const ordered_json &section);
};

// Every regular file directly in folder whose extension is ".mp4" in any letter case, sorted by file
// name compared in lower case; empty for an empty path or a path that is not a folder.
QStringList list_mp4_files(const QString &folder);
// Why list_mp4_files found nothing, for the user: "Folder not found: {folder}" for a path that is no
// folder, else "No mp4 files found.".
QString no_clips_message(const QString &folder);

// "{number}_{name}" with the number zero-padded to at least three digits: (7, "a.mp4") -> 007_a.mp4.
QString numbered_name(int number, const QString &name);

// True for the names this tool gives: at least three decimal digits, an underscore, anything, and
// ".mp4" in any letter case ("007_a.mp4", "1000_dup3_x.mp4"; not "07_a.mp4" or "my_final.mp4").
bool is_numbered_name(const QString &file_name);

// The crop copy's -vf chain: the four sides as fractions, the kept width and height never below 0.1
// of the source, every number with six decimals, then the output rate.
//   crop=iw*0.760000:ih*0.760000:iw*0.120000:ih*0.240000,fps=24.000000
QString crop_filter(const CropPercent &crop, double fps);

// The speed copy's -vf chain: a multiplier above 1 plays faster, below 1 slower; the fps filter keeps
// the source rate by dropping or repeating frames.
QString speed_filter(double multiplier, double fps);

// One copy command (program first): video only, x264 "veryfast" at CRF 18.
QStringList copy_args(const QString &input, const QString &filter, const QString &output);

// How many series clips get a final copy: the first final_count of them, all when final_count is
// larger, and a negative count leaves out that many at the end.
int final_clip_count(int final_count, int series_length);

// The multiplier of the final copies: final_speed percent, at least 1 percent.
double final_multiplier(int final_speed);

// The mapping file's text: one "source|numbered" line per pair, each ended by LF.
QString mapping_text(const std::vector<std::pair<QString, QString>> &pairs);
// The pairs of a mapping file's text: every line holding "|" split at its first "|".
std::vector<std::pair<QString, QString>> parse_mapping(const QString &text);

// The job function of the Duplicate Speed Up tab, working from a copy of the settings section taken
// when the run started. Returns "Duplicate Speed Up complete.". When the cancel flag is set as the
// run ends, every file the run had started to write is deleted (the numbering and the mapping file
// stay, so revert_folder still restores the source names) and the run fails with "Process cancelled.".
QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress);

// Undoes the numbering of folder: deletes the generated clips (numbered names that the mapping does
// not list), gives every numbered source clip that still exists its source name back and deletes the
// mapping file. Files whose names this tool never gives (a video the user saved there) stay. Returns
// the status text: "No mapping file found." when the folder holds no mapping (or is empty), else
// "Revert complete.". Throws Error when a file cannot be read, renamed or deleted; what was handled
// before stays as it is.
QString revert_folder(const QString &folder);

} // namespace quorrin::duplicate_speed_up
