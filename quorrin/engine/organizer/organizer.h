#pragma once

// The Organizer's non-visual side: browse roots, what kind of media a file is, and a persistent cache
// of small video thumbnails.
//
// Thumbnails live in the cache folder (paths().organizer_cache_dir) as "<key>.jpg", where the key is
// the SHA-256 of the video's normalised path, size and modification time, so a video that is edited,
// replaced or merely touched gets a new thumbnail and finding one needs no index lookup. The index
// file "index.json" records which thumbnail belongs to which video and folder, so that a folder's
// stale thumbnails can be removed when the folder is listed again:
//
//     { "<normalised video path>": { "folder": "<normalised folder path>", "thumbnail": "<key>.jpg" } }
//
// Beside it, the records file "records.json" remembers what classifying each file found out, so that
// a folder seen before is listed without running ffprobe again. A record holds the file's size and
// modification time (in nanoseconds) when it was classified, and counts only while both still match:
//
//     { "<normalised path>": { "duration": 2.0, "folder": "<normalised folder path>", "fps": 24.0,
//                              "height": 360, "kind": "video", "modified_ns": 1700000000123456789,
//                              "size": 35925, "width": 640 } }
//
// Both files are written in the settings' JSON form (sorted members, indent 2, \u escapes, final
// line feed) under a temporary name that then replaces the file. A missing or damaged file of either
// kind reads as empty and is written anew at its next change.
//
// Every function is safe on any thread and touches no widget. classify_file, examine_file,
// list_folder_files and generate_video_thumbnail start ffprobe/ffmpeg and may take long; the window
// calls them from jobs. Changes of the index and of the records are load-change-save cycles that
// never overlap (one lock for each file), inside this process.

#include "quorrin/engine/core/jobs.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorrin::organizer {

// File extensions (lower case, with the dot) that are taken for images when the file verifies as one.
// Wider than the image tools' own list: the browser also shows WebP and AVIF.
inline const QStringList IMAGE_EXTENSIONS = {
    QStringLiteral(".png"), QStringLiteral(".jpg"),  QStringLiteral(".jpeg"),
    QStringLiteral(".bmp"), QStringLiteral(".tif"),  QStringLiteral(".tiff"),
    QStringLiteral(".gif"), QStringLiteral(".webp"), QStringLiteral(".avif"),
};

inline constexpr auto KIND_FOLDER = "folder";
inline constexpr auto KIND_IMAGE = "image";
inline constexpr auto KIND_VIDEO = "video";
inline constexpr auto KIND_FILE = "file";

// Largest image (in pixels) that still counts as an image; anything bigger is a decompression bomb
// rather than a picture anyone browses.
inline constexpr long long MAX_IMAGE_PIXELS = 178'956'970;

// Thumbnails fit in THUMBNAIL_SIZE x THUMBNAIL_SIZE pixels; ffmpeg gets at most THUMBNAIL_TIMEOUT_SECONDS,
// ffprobe at most PROBE_TIMEOUT_SECONDS.
inline constexpr int THUMBNAIL_SIZE = 150;
inline constexpr int THUMBNAIL_TIMEOUT_SECONDS = 30;
inline constexpr int PROBE_TIMEOUT_SECONDS = 30;

// One entry of a folder listing ("image", "video" or "file"), or a folder picked in the tree
// ("folder").
struct OrganizerFile {
    QString path;
    QString kind;

    bool is_image() const { return kind == QLatin1String(KIND_IMAGE); }
    bool is_video() const { return kind == QLatin1String(KIND_VIDEO); }
    friend bool operator==(const OrganizerFile &, const OrganizerFile &) = default;
};

// "~" or "~/..." with the user's home folder put in; any other text unchanged.
QString expand_home(const QString &path);

// The identity of a file or folder: home expanded, absolute, symbolic links and "." / ".." resolved
// (as far as the path exists; the rest is only made absolute), native separators, fully case-folded
// ("Straße" and "STRASSE" are the same).
QString normalized_path(const QString &path);

// The ComfyUI "output" folder as the one automatic root, when comfyui_root is set and that folder
// exists; otherwise nothing. Not resolved.
QStringList default_roots(const QString &comfyui_root);

// The roots without blank entries and without later duplicates (equal normalised paths), each home
// expanded and resolved, in their own letter case. Roots that do not exist stay.
QStringList unique_roots(const QStringList &roots);

// "image" when the extension is an image extension and the file's header verifies as that image
// (readable format, sane size) without decoding its pixels; "video" when the extension is none of
// those and ffprobe reads the file (an audio-only file too); else "file". Runs ffprobe for every
// non-image name, so it can take a while; list_folder_files remembers the answers.
QString classify_file(const QString &path);

// What classifying a file found out: its kind and what the preview shows of it. width and height are
// the picture's (images) or the first video stream's (videos; 0 for sound alone); duration (seconds)
// and fps belong to videos, fps being 0 without a video stream.
struct FileFacts {
    QString kind;
    double duration = 0;
    int width = 0;
    int height = 0;
    double fps = 0;

    friend bool operator==(const FileFacts &, const FileFacts &) = default;
};

// The facts line of the preview's details: "2.00 s, 640 × 360, 24 fps" for a video ("3.50 s" for
// sound alone), "1920 × 1080" for an image whose size is known, else empty.
QString describe_facts(const FileFacts &facts);

// A file's state as the caches see it: its normalised path, its size in bytes and its modification
// time in nanoseconds since the epoch. Nothing when the file cannot be examined.
struct FileStamp {
    QString identity;
    long long size = 0;
    long long modified_ns = 0;
};
std::optional<FileStamp> file_stamp(const QString &path);

// One remembered classification: the facts of the file in the state (size, modification time) it
// had when it was classified, and the normalised path of its folder (for removing the records of
// files that left it).
struct FileRecord {
    QString folder;
    long long size = 0;
    long long modified_ns = 0;
    FileFacts facts;

    friend bool operator==(const FileRecord &, const FileRecord &) = default;
};
// Records by the normalised path of their file.
using FileRecords = std::map<QString, FileRecord>;

// The records file in the cache folder.
QString records_path();

// Every record of the records file. A missing, unreadable or unparsable file, or one whose top level
// is not an object, reads as empty; a member that is not a whole record is left out.
FileRecords load_file_records();

// Adds the records (replacing those of the same files) in one load-change-save cycle.
void save_file_records(const FileRecords &learned);

// The facts of the file at path: from its record in known when the file's size and modification
// time are still the recorded ones, else found out now (as classify_file, ffprobe stopping when
// cancel is set). learned is set when the facts were found out now and hold for this state of the
// file: not after a stopped or timed-out probe, nor when ffprobe could not be started at all (the
// next listing asks again).
struct Examination {
    FileFacts facts;
    std::optional<std::pair<QString, FileRecord>> learned;
};
Examination examine_file(const QString &path, const FileRecords &known, const CancelFlag *cancel = nullptr);

// The regular files directly in folder (no sub-folders), sorted by case-folded name (ties in listing
// order). Kinds are not looked at.
QStringList list_folder_entries(const QString &folder);

// list_folder_entries, each classified in that order. An existing folder that cannot be read, or
// no folder at all, lists as empty. Files are examined against the records, and what was found out
// anew is saved to them, so an unchanged file is probed only the first time it is listed.
std::vector<OrganizerFile> list_folder_files(const QString &folder);

// The video's cache key: 64 lower-case hex digits of SHA-256 over "<normalised path>|<size in
// bytes>|<modification time in ns since the epoch>". Nothing when the file cannot be examined.
std::optional<QString> cache_key(const QString &video);

// The cache folder joined with "<key>.jpg"; nothing when the file cannot be examined.
std::optional<QString> thumbnail_path(const QString &video);

// The thumbnail of the video in its current state, when it has been made; else nothing.
std::optional<QString> cached_thumbnail(const QString &video);

// The ffmpeg seek position of a thumbnail: half the duration, limited to 0..1 second, with three
// decimals ("0.500").
QString thumbnail_grab_time(double duration);

// Removes the folder's stale thumbnails: every index entry of this folder whose video is no longer
// among the listed videos of files, or whose thumbnail is not the video's current one, loses its
// thumbnail file and its entry. Entries of other folders and unindexed thumbnail files are kept.
// Records of this folder's files that are not among files go too.
void reconcile_folder_cache(const QString &folder, const std::vector<OrganizerFile> &files);

// Makes the video's thumbnail (unless it exists already) and records it in the index; returns its
// path. The frame is grabbed at thumbnail_grab_time of the duration (probed when not given), scaled
// into 150 x 150 in the same ffmpeg run (one decoder thread, audio left out), and written under a
// temporary name that is then renamed, so readers never see half a file. Throws MediaError when the
// probe or ffmpeg fails, is cancelled or times out (30 seconds); no index entry is written then.
QString generate_video_thumbnail(const QString &video, const CancelFlag *cancel = nullptr,
                                 std::optional<double> duration = std::nullopt);

// The index file in the cache folder.
QString index_path();

// What the browser shows of one listed file: its facts and, for an image, the picture fitted into
// THUMBNAIL_SIZE square; for a video, its cached thumbnail fitted the same way when one exists (null
// otherwise, and for other files). learned is examine_file's, for the caller to save.
struct FileCard {
    FileFacts facts;
    QImage thumbnail;
    bool has_cached_thumbnail = false;
    std::optional<std::pair<QString, FileRecord>> learned;
};

// examine_file plus the picture of the card. Reads and decodes files, so it belongs on a job thread.
FileCard inspect_file(const QString &path, const FileRecords &known = {}, const CancelFlag *cancel = nullptr);

// generate_video_thumbnail, then the video's card with that thumbnail fitted into THUMBNAIL_SIZE
// square, so that the window only has to put the picture on screen. Throws as
// generate_video_thumbnail does; belongs on a job thread.
FileCard thumbnail_card(const QString &video, const CancelFlag *cancel = nullptr,
                        std::optional<double> duration = std::nullopt);

// The image at path scaled (up or down, smoothly) to fit inside box with its aspect ratio kept; a
// null image when it cannot be read. A larger picture is decoded at the box's size where the format
// can (JPEG decodes at a fraction of its size and skips most of the work), else scaled after
// reading. Safe on any thread.
QImage load_image_fit(const QString &path, QSize box);

// One "send to" button of the browser: the tool's tab id (the action), its label, and the selection
// kinds it accepts.
struct SendTarget {
    const char *action;
    const char *label;
    bool folder;
    bool image;
    bool video;
    bool file;

    bool accepts(const QString &kind) const;
};

// The send buttons, top to bottom.
inline constexpr SendTarget SEND_TARGETS[] = {
    {"encode_merge", "Encode Merge", true, true, true, true},
    {"duplicate_speed_up", "Duplicate Speed Up", true, true, true, true},
    {"cropper", "Cropper", true, true, false, false},
    {"image_effect", "Image Effect", true, true, false, false},
    {"trim_clip", "Trim Clip", false, false, true, false},
    {"encode_brand", "Encode Brand", false, false, true, false},
    {"interpolate", "Interpolate", false, false, true, false},
    {"scenarios", "Add to Scenario", false, true, false, false},
};

// The grid cell (row, column) of the i-th listed file in a grid of GRID_COLUMNS columns, row-major.
inline constexpr int GRID_COLUMNS = 3;
inline constexpr std::pair<int, int> grid_cell(int index)
{
    return {index / GRID_COLUMNS, index % GRID_COLUMNS};
}

// The gap between two grid columns when each cell is cell_width pixels wide and the grid has width
// pixels: preferred when the columns fit with it, else whatever room is left (down to none), so that
// the last column narrows its gaps instead of being cut at the edge.
inline constexpr int grid_column_spacing(int width, int cell_width, int preferred)
{
    const int room = (width - GRID_COLUMNS * cell_width) / (GRID_COLUMNS - 1);
    return room < 0 ? 0 : (room < preferred ? room : preferred);
}

} // namespace quorrin::organizer
