#pragma once

// The 3D OpenPose kit without its web page: output presets, safe pose names, free output names, data
// URL decoding, the scripts of the message bridge to a stock editor page, scene body counts, the
// output folder and the files a generation writes. The tab (and its tests) call these; nothing here
// needs a web engine or a window.

#include "quorrin/engine/core/json_io.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <array>
#include <string_view>

namespace quorrin::openpose {

// The output presets in display order; the first is the default.
inline constexpr std::array<std::string_view, 7> OUTPUT_PRESETS{
    "Pose PNG only", "Pose PNG + JSON",          "Pose PNG + scene",     "Pose PNG + JSON + scene",
    "All maps",      "Pose + hands/face detail", "Masks/details bundle",
};
QStringList output_presets();

// The image keys taken from a stock editor's "MakeImages" result for preset, in order. A name that is
// not a preset takes the pose alone.
QStringList stock_image_keys(const QString &preset);

// The pose name as a file stem: trimmed, every run of characters other than letters and digits (of
// any script, with their combining marks), "_" and "-" replaced by one "_", then "_" and "-" stripped
// from both ends: "Pose été 1" gives "Pose_été_1". May be empty.
QString safe_pose_name(const QString &name);

// path when nothing is there, else the first free "{stem}_{n}{ext}" with n zero-padded to at least
// three digits (_001 ... _999, _1000 ... _9999). Throws Error "Could not find available output name
// for {path}" when all are taken.
QString free_output_path(const QString &path);

// The bytes of a Base64 data URL ("data:image/png;base64,...."). The part before the first comma must
// hold ";base64" and the part after it must not be empty, else Error "Unsupported data URL for
// {file_name}". Characters outside the Base64 alphabet are ignored.
QByteArray decode_data_url(const QString &url, const QString &file_name);

// The token of one message-bridge call: "qrn_{counter}_{HHMMSS}{microseconds, 6 digits}". QTime keeps
// milliseconds, so callers pass the microseconds of the same instant separately.
QString bridge_token(int counter, const QTime &time, int microseconds);
// bridge_token for now (local time).
QString bridge_token_now(int counter);

// The script that posts {type: "call", method, payload: arguments} to the page's own window and stores
// the first {type: "return"} message of the same method under token in window.__qrnResults as
// {done: true, payload}. arguments is a JSON array.
QString bridge_call_script(const QString &token, const QString &method, const ordered_json &arguments);
// The script that returns the stored result of token as JSON text and deletes it, or null while there
// is none.
QString bridge_poll_script(const QString &token);
// How often and how many times the result of a message-bridge call is polled.
inline constexpr int BRIDGE_POLL_INTERVAL_MS = 100;
inline constexpr int BRIDGE_MAX_POLLS = 150;

// A value as one line of ASCII JSON (non-ASCII as \u escapes; bad UTF-8 replaced): script literals,
// scene text handed to a stock editor, payloads in log lines.
QString compact_json(const ordered_json &value);

// The bridge editor's calls, arguments inlined as JSON literals.
QString detect_bridge_script();
QString load_scene_script(const ordered_json &scene);
QString get_scene_script();
QString export_preset_script(const QString &preset, const QString &pose_name);

// The number of entries of scene["object"]["bodies"] (0 when either member is missing or not as
// expected).
int scene_body_count(const ordered_json &scene);

// The folder generated files go to: comfyui_root's "output" when comfyui_root is an existing folder
// with both "output" and "models" inside, else fallback. The chosen folder is created when missing.
// fell_back is set when comfyui_root was not empty but could not be used (the caller logs it).
struct OutputFolder {
    QString folder;
    bool fell_back = false;
};
OutputFolder resolve_output_folder(const QString &comfyui_root, const QString &fallback);

// The file name a download the page started is saved under (before free-name resolution), see the
// rules in the .cpp. now names nameless downloads.
QString download_file_name(const QString &suggested, const QString &safe_pose, const QDateTime &now);

// Writes the files of a bridge editor's exportPreset result into folder, each at the free output name
// for pose_name + its "suffix": "dataUrl" entries decoded, others' "text" (empty when missing) as
// UTF-8. Returns the written paths in order. Throws Error for an undecodable data URL, a file that
// cannot be written or an exhausted name search; files written before stay.
QStringList write_bridge_files(const QString &folder, const QString &pose_name, const ordered_json &files);

// Writes the images of a stock editor's "MakeImages" payload that preset names (stock_image_keys), in
// that order, each to the free output name for "{pose_name}_{key}.png"; a value that is not text
// beginning with "data:image/" is skipped. Returns the written paths. Throws like write_bridge_files.
QStringList write_stock_images(const QString &folder, const QString &pose_name, const QString &preset,
                               const ordered_json &images);

// Writes a saved pose file (indent 2, ASCII with \u escapes, final line feed).
void write_saved_pose(const QString &path, const ordered_json &scene);

// The stems of the ".json" files (any letter case) in folder, sorted case-insensitively by file name.
QStringList saved_pose_names(const QString &folder);

} // namespace quorrin::openpose
