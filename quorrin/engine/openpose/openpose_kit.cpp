/*
 * Builds the JavaScript that talks to an OpenPose editor page and turns what the page hands back
 * into files on disk. The script builders only return text. The caller runs it, first the call
 * script and then the poll script with the same token, and the two meet in the page's
 * window.__qrnResults. Results then go to the write functions, which find a free name, decode the
 * data URL and write, one entry at a time. No state is kept on the C++ side between calls, and
 * failures of the name search, decoding or writing leave as Error.
 */
#include "quorrin/engine/openpose/openpose_kit.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

using namespace Qt::StringLiterals;

namespace quorrin::openpose {

QStringList output_presets()
{
    QStringList out;
    for (std::string_view preset : OUTPUT_PRESETS)
        out << qs(preset);
    return out;
}

// The match is exact, including letter case, so "all maps" gives the pose alone, as "Pose PNG +
// JSON" does. write_stock_images uses each key both to look up the image and as the ending of its
// file name.
QStringList stock_image_keys(const QString &preset)
{
    if (preset == u"All maps"_s || preset == u"Masks/details bundle"_s)
        return {u"pose"_s, u"depth"_s, u"normal"_s, u"canny"_s};
    return {u"pose"_s};
}

QString safe_pose_name(const QString &name)
{
    QString out;
    // Merging covers replaced characters only: "a / b!" becomes "a_b_" and, once stripped, "a_b".
    // An underscore in the input is kept and ends the run, so "a _ b" gives "a___b".
    bool in_run = false;
    // By code point, so that a letter outside the Basic Multilingual Plane is judged whole.
    for (const char32_t c : name.trimmed().toUcs4()) {
        const bool kept = QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'_' || c == U'-';
        if (kept) {
            out += QString::fromUcs4(&c, 1);
            in_run = false;
        } else if (!in_run) {
            out += u'_';
            in_run = true;
        }
    }
    // A name made up only of replaced characters, underscores or hyphens shrinks to nothing here,
    // so callers must expect an empty result.
    qsizetype begin = 0;
    qsizetype end = out.size();
    while (begin < end && (out[begin] == u'_' || out[begin] == u'-'))
        ++begin;
    while (end > begin && (out[end - 1] == u'_' || out[end - 1] == u'-'))
        --end;
    return out.mid(begin, end - begin);
}

QString free_output_path(const QString &path)
{
    const QFileInfo wanted(path);
    // exists() follows links and is false for a link whose target is gone. The isSymLink() test
    // makes such a link count as taken, here and for each candidate below.
    if (!wanted.exists() && !wanted.isSymLink())
        return path;
    const auto [stem, extension] = split_file_name(wanted.fileName());
    const QDir folder = wanted.dir();
    for (int n = 1; n <= 9999; ++n) {
        // The extension carries its own dot, so an existing "run.png" leads to "run_001.png".
        // Passing all values in one arg() call keeps a "%1" inside the stem from being taken for a
        // placeholder.
        const QString candidate =
            folder.filePath(u"%1_%2%3"_s.arg(stem, u"%1"_s.arg(n, 3, 10, QChar(u'0')), extension));
        const QFileInfo info(candidate);
        if (!info.exists() && !info.isSymLink())
            return candidate;
    }
    throw Error(u"Could not find available output name for %1"_s.arg(path));
}

QByteArray decode_data_url(const QString &url, const QString &file_name)
{
    const qsizetype comma = url.indexOf(u',');
    // A comma at the very end means there is no data, and it is refused like a missing comma or
    // marker.
    if (comma < 0 || !url.left(comma).contains(u";base64"_s) || comma + 1 >= url.size())
        throw Error(u"Unsupported data URL for %1"_s.arg(file_name));
    // Lenient on purpose: line breaks or blanks a page put into the text are skipped, not fatal.
    QByteArray alphabet_only;
    // Characters outside Latin-1 turn into "?", which the filter below drops.
    const QByteArray body = url.mid(comma + 1).toLatin1();
    alphabet_only.reserve(body.size());
    for (const char c : body) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=';
        if (base64)
            alphabet_only += c;
    }
    return QByteArray::fromBase64(alphabet_only);
}

// Counter 7 at 14:05:09 with 42 microseconds gives "qrn_7_140509000042". The padding keeps the
// last part at six digits, which needs microseconds in 0 to 999999.
QString bridge_token(int counter, const QTime &time, int microseconds)
{
    return u"qrn_%1_%2%3"_s.arg(counter).arg(time.toString(u"HHmmss"_s)).arg(microseconds, 6, 10, QChar(u'0'));
}

QString bridge_token_now(int counter)
{
    // The clock is read once, so the seconds and the microseconds in the token belong to the same
    // instant. Two reads could fall on either side of a second boundary.
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    return bridge_token(counter, local.time(), int(micros));
}

QString compact_json(const ordered_json &value)
{
    // An indent of -1 keeps the text on one line. The replace handler matters because the default
    // one throws on invalid UTF-8.
    return qs(value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace));
}

namespace {

// A value as a JavaScript literal: compact JSON, ASCII only, so that the U+2028/U+2029 separators
// (valid in JSON text, line breaks in older script engines) never reach the page unescaped.
QString js_literal(const ordered_json &value)
{
    return compact_json(value);
}

// JSON quoting does the escaping: a quote, backslash or line break in the text cannot end the
// script literal early.
QString js_string(const QString &text)
{
    return js_literal(ordered_json(u8(text)));
}

} // namespace

// The script's own "call" message also arrives at its listener, which ignores it by type. A
// missing payload is stored as null, so the entry still exists and marks the call as answered. The
// values are filled in by a single arg() call, so a "%1" inside the arguments stays as it is.
QString bridge_call_script(const QString &token, const QString &method, const ordered_json &arguments)
{
    // The listener answers the first "return" of the method, whoever asked: replies carry no token.
    return uR"((function () {
  const token = %1;
  const method = %2;
  window.__qrnResults = window.__qrnResults || {};
  const listener = function (event) {
    const data = event.data;
    if (!data || data.type !== "return" || data.method !== method) return;
    window.removeEventListener("message", listener);
    window.__qrnResults[token] = {done: true, payload: data.payload === undefined ? null : data.payload};
  };
  window.addEventListener("message", listener);
  window.postMessage({type: "call", method: method, payload: %3}, "*");
  return true;
})())"_s.arg(js_string(token), js_string(method), js_literal(arguments));
}

// Reading consumes the result: a second poll with the same token gives null again. An answer
// without a payload still comes back as text, {"done":true,"payload":null}, and so differs from no
// answer yet.
QString bridge_poll_script(const QString &token)
{
    return uR"((function () {
  const results = window.__qrnResults;
  const token = %1;
  if (!results || !Object.prototype.hasOwnProperty.call(results, token)) return null;
  const result = results[token];
  delete results[token];
  return JSON.stringify(result);
})())"_s.arg(js_string(token));
}

QString detect_bridge_script()
{
    // typeof null is "object" in JavaScript, hence the second test.
    return u"(typeof window.OpenPoseKit === \"object\" && window.OpenPoseKit !== null)"_s;
}

QString load_scene_script(const ordered_json &scene)
{
    return u"(function () { window.OpenPoseKit.loadScene(%1); return true; })()"_s.arg(js_literal(scene));
}

QString get_scene_script()
{
    return u"JSON.stringify(window.OpenPoseKit.getScene())"_s;
}

QString export_preset_script(const QString &preset, const QString &pose_name)
{
    return u"JSON.stringify(window.OpenPoseKit.exportPreset(%1, %2))"_s.arg(js_string(preset), js_string(pose_name));
}

int scene_body_count(const ordered_json &scene)
{
    if (!scene.is_object())
        return 0;
    const auto object = scene.find("object");
    if (object == scene.end() || !object->is_object())
        return 0;
    const auto bodies = object->find("bodies");
    if (bodies == object->end() || !bodies->is_array())
        return 0;
    // Entries are counted whatever their type; nothing inside a body is looked at.
    return int(bodies->size());
}

OutputFolder resolve_output_folder(const QString &comfyui_root, const QString &fallback)
{
    OutputFolder out;
    const QDir root(comfyui_root);
    // An empty root must be ruled out first, because QDir treats an empty path as the current
    // directory, whose own "output" and "models" could otherwise match. For the same reason an
    // empty root does not count as fallen back.
    if (!comfyui_root.isEmpty() && root.exists() && QFileInfo(root.filePath(u"output"_s)).isDir() &&
        QFileInfo(root.filePath(u"models"_s)).isDir()) {
        out.folder = root.filePath(u"output"_s);
    } else {
        out.folder = fallback;
        out.fell_back = !comfyui_root.isEmpty();
    }
    QDir().mkpath(out.folder);
    return out;
}

QString download_file_name(const QString &suggested, const QString &safe_pose, const QDateTime &now)
{
    // Pages may suggest paths ("a/b.png", "..\\x"): only the last component is a file name here.
    QString name = suggested;
    const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    if (cut >= 0)
        name = name.mid(cut + 1);
    const QString pose = safe_pose.isEmpty() ? u"openpose"_s : safe_pose;
    // With nothing usable left, as for "maps/", the name is built from the pose, or "openpose" if
    // that is empty, plus the time.
    if (name.isEmpty() || name == u"."_s || name == u".."_s)
        return u"%1_%2.bin"_s.arg(pose, now.toString(u"yyyyMMdd_HHmmss"_s));
    // A generic name gives way to the pose: with pose "run", "Download (1).PNG" becomes "run.png"
    // and a bare "download" becomes "run.bin". Without a pose the suggested name stays.
    if (!safe_pose.isEmpty() && name.startsWith(u"download"_s, Qt::CaseInsensitive)) {
        const QString extension = split_file_name(name).extension.toLower();
        return safe_pose + (extension.isEmpty() ? u".bin"_s : extension);
    }
    return name;
}

namespace {

void write_bytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Opening for writing empties an existing file, so callers pass a path from free_output_path.
    // QFile buffers its output, so a write error may show only at flush(), which is why that is
    // checked too.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        throw Error(u"Could not write %1: %2"_s.arg(QDir::toNativeSeparators(path), file.errorString()));
}

} // namespace

QStringList write_bridge_files(const QString &folder, const QString &pose_name, const ordered_json &files)
{
    QStringList written;
    const QDir dir(folder);
    for (const ordered_json &entry : files) {
        const QString suffix = entry.is_object() ? json_text_field(entry, "suffix") : QString();
        // The search runs after the previous entry is on disk, so two entries with suffix ".json"
        // for "run" become "run.json" and "run_001.json". An entry that is not an object has no
        // suffix and ends up as an empty file under pose_name.
        const QString target = free_output_path(dir.filePath(pose_name + suffix));
        const QString file_name = QFileInfo(target).fileName();
        // Decoding finishes before write_bytes opens the target, so a refused data URL leaves no
        // empty file behind.
        if (entry.is_object() && entry.contains("dataUrl") && entry["dataUrl"].is_string())
            write_bytes(target, decode_data_url(json_text_field(entry, "dataUrl"), file_name));
        else
            write_bytes(target, (entry.is_object() ? json_text_field(entry, "text") : QString()).toUtf8());
        written << target;
    }
    return written;
}

QStringList write_stock_images(const QString &folder, const QString &pose_name, const QString &preset,
                               const ordered_json &images)
{
    QStringList written;
    const QDir dir(folder);
    for (const QString &key : stock_image_keys(preset)) {
        const auto value = images.find(u8(key));
        // find() gives end() when images is not an object, so such a payload writes nothing and
        // returns an empty list. The is_string() test must come before the get_ref below, which
        // throws on another type.
        if (value == images.end() || !value->is_string())
            continue;
        const QString url = qs(value->get_ref<const std::string &>());
        if (!url.startsWith(u"data:image/"_s))
            continue;
        const QString target = free_output_path(dir.filePath(u"%1_%2.png"_s.arg(pose_name, key)));
        write_bytes(target, decode_data_url(url, QFileInfo(target).fileName()));
        written << target;
    }
    return written;
}

// The scene goes to exactly the path given, without the search for a free name that the generated
// files get.
void write_saved_pose(const QString &path, const ordered_json &scene)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    write_file_atomic(path, json_file_bytes(scene));
}

QStringList saved_pose_names(const QString &folder)
{
    QStringList files;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files);
    for (const QFileInfo &info : entries) {
        if (info.suffix().compare(u"json"_s, Qt::CaseInsensitive) == 0)
            files << info.fileName();
    }
    // Sorting happens while the extension is still there, which affects the order: "a-b.json"
    // comes before "a.json" because "-" sorts before ".", so the stems come out as "a-b", "a".
    std::sort(files.begin(), files.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QStringList stems;
    // The suffix test above guarantees that the last five characters are ".json" in some letter
    // case.
    for (const QString &file : files)
        stems << file.left(file.size() - 5);
    return stems;
}

} // namespace quorrin::openpose
