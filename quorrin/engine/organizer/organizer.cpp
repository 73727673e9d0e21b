#include "quorrin/engine/organizer/organizer.h"

#include "quorrin/engine/core/case_folding.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

using namespace Qt::StringLiterals;

namespace quorrin::organizer {

namespace {

namespace fs = std::filesystem;

fs::path fs_path(const QString &path)
{
    return fs::path(path.toStdU16String());
}

QString from_fs_path(const fs::path &path)
{
    return QString::fromStdU16String(path.u16string());
}

// Absolute and resolved as far as the path exists, without a trailing separator, in native form.
QString resolved_path(const QString &path)
{
    const QString absolute = QFileInfo(expand_home(path)).absoluteFilePath();
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs_path(absolute), error);
    if (error)
        resolved = fs_path(absolute).lexically_normal();
    return QDir::toNativeSeparators(QDir::cleanPath(from_fs_path(resolved)));
}

// The extension as the cache and the classification see it: from the last dot of the name, where a
// leading dot alone (".profile") starts no extension; case-folded.
QString folded_extension(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot <= 0 ? QString() : full_case_fold(name.mid(dot));
}

// CRC-32 (ISO-HDLC polynomial) as PNG chunks carry it.
constexpr std::array<std::uint32_t, 256> make_crc_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();

std::uint32_t crc_update(std::uint32_t crc, const QByteArray &bytes)
{
    for (const char byte : bytes)
        crc = CRC_TABLE[(crc ^ std::uint8_t(byte)) & 0xFFU] ^ (crc >> 8);
    return crc;
}

std::uint32_t read_be32(const QByteArray &bytes, qsizetype at)
{
    std::uint32_t value = 0;
    for (qsizetype i = 0; i < 4; ++i)
        value = (value << 8) | std::uint8_t(bytes[at + i]);
    return value;
}

// Walks a PNG's chunks up to IEND and checks every chunk's CRC, reading the data without inflating
// it: a damaged or truncated PNG fails here although its header reads fine.
bool png_structure_valid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(8) != QByteArray("\x89PNG\r\n\x1a\n", 8))
        return false;
    constexpr qint64 BLOCK = 1 << 16;
    for (;;) {
        const QByteArray head = file.read(8);
        if (head.size() != 8)
            return false;
        const std::uint32_t length = read_be32(head, 0);
        if (length > 0x7FFFFFFFU)
            return false;
        std::uint32_t crc = crc_update(0xFFFFFFFFU, head.mid(4, 4));
        for (qint64 left = length; left > 0;) {
            const QByteArray data = file.read(std::min(left, BLOCK));
            if (data.isEmpty())
                return false;
            crc = crc_update(crc, data);
            left -= data.size();
        }
        const QByteArray stored = file.read(4);
        if (stored.size() != 4 || read_be32(stored, 0) != (crc ^ 0xFFFFFFFFU))
            return false;
        if (head.mid(4, 4) == "IEND")
            return true;
    }
}

// Opens the file as an image and checks its header (format by content, plausible size) without
// decoding the pixels; PNG files also get their chunk structure checked. The picture's size when it
// verifies (invalid when the format cannot tell it without decoding).
std::optional<QSize> image_verifies(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return std::nullopt;
    const QByteArray format = reader.format();
    const QSize size = reader.size();
    // Handlers that cannot tell the size without decoding report an invalid size without an error;
    // that is no failure. A header the handler could not read is.
    if (!size.isValid() && reader.error() != QImageReader::UnknownError)
        return std::nullopt;
    if (size.isValid() && (size.isEmpty() || qint64(size.width()) * size.height() > MAX_IMAGE_PIXELS))
        return std::nullopt;
    if (format == "png" && !png_structure_valid(path))
        return std::nullopt;
    return size;
}

// get_video_info's probe, run so that it can be stopped and cannot hang for good: a folder's
// listing runs many of them, and leaving the folder must end those still running.
VideoInfo probe_video(const QString &path, const CancelFlag *cancel)
{
    const QStringList args{tool_path(u"ffprobe"_s),
                           u"-v"_s,
                           u"error"_s,
                           u"-show_entries"_s,
                           u"stream=width,height,r_frame_rate,codec_type:format=duration"_s,
                           u"-of"_s,
                           u"json"_s,
                           path};
    const ProcessResult result = run_process(args, {.cancel = cancel, .timeout_seconds = PROBE_TIMEOUT_SECONDS});
    return media_detail::video_info_from_probe(media_detail::parse_ffprobe_output(result.standard_output, path), path);
}

std::mutex &index_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex &records_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// A cache file as a sorted document, so that every save writes members in name order at every level.
// Missing, unreadable, unparsable or not an object: empty.
nlohmann::json load_cache_document(const QString &path)
{
    const auto bytes = read_file_bytes(path);
    if (!bytes)
        return nlohmann::json::object();
    const auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object())
        return nlohmann::json::object();
    return nlohmann::json(*parsed);
}

void save_cache_document(const QString &path, const nlohmann::json &document)
{
    QDir().mkpath(paths().organizer_cache_dir);
    write_json_file_atomic(path, ordered_json(document));
}

nlohmann::json load_records_document()
{
    return load_cache_document(records_path());
}

void save_records_document(const nlohmann::json &records)
{
    save_cache_document(records_path(), records);
}

bool known_kind(const std::string &kind)
{
    return kind == KIND_IMAGE || kind == KIND_VIDEO || kind == KIND_FILE;
}

// One member of the records file, when it is a whole record: a known kind, whole numbers for size and
// modification time, and numbers (where present) for the facts.
std::optional<FileRecord> record_from_json(const nlohmann::json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto text = [&](const char *name) -> const std::string * {
        const auto it = value.find(name);
        return it != value.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
    };
    const auto integer = [&](const char *name) -> std::optional<long long> {
        const auto it = value.find(name);
        if (it == value.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<long long>();
    };
    const auto number = [&](const char *name) {
        const auto it = value.find(name);
        return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    const std::string *kind = text("kind");
    const std::string *folder = text("folder");
    const auto size = integer("size");
    const auto modified = integer("modified_ns");
    if (!kind || !known_kind(*kind) || !folder || !size || !modified)
        return std::nullopt;
    return FileRecord{.folder = qs(*folder),
                      .size = *size,
                      .modified_ns = *modified,
                      .facts = {.kind = qs(*kind),
                                .duration = number("duration"),
                                .width = int(integer("width").value_or(0)),
                                .height = int(integer("height").value_or(0)),
                                .fps = number("fps")}};
}

nlohmann::json record_to_json(const FileRecord &record)
{
    nlohmann::json value = {{"folder", u8(record.folder)},
                            {"kind", u8(record.facts.kind)},
                            {"modified_ns", record.modified_ns},
                            {"size", record.size}};
    if (record.facts.kind == QLatin1String(KIND_VIDEO)) {
        value["duration"] = record.facts.duration;
        value["fps"] = record.facts.fps;
    }
    if (record.facts.kind != QLatin1String(KIND_FILE)) {
        value["width"] = record.facts.width;
        value["height"] = record.facts.height;
    }
    return value;
}

nlohmann::json load_index()
{
    return load_cache_document(index_path());
}

void save_index(const nlohmann::json &index)
{
    save_cache_document(index_path(), index);
}

// A thumbnail name taken from the index, when it is a plain file name inside the cache folder. The
// index is a file on disk: a name with separators or dots must never make us delete elsewhere.
std::optional<QString> cache_file_of(const QString &thumbnail)
{
    if (thumbnail.isEmpty() || thumbnail == u"."_s || thumbnail == u".."_s || thumbnail.contains(u'/') ||
        thumbnail.contains(u'\\') || thumbnail.contains(u':'))
        return std::nullopt;
    return QDir(paths().organizer_cache_dir).filePath(thumbnail);
}

} // namespace

QString expand_home(const QString &path)
{
    if (path == u"~"_s)
        return QDir::homePath();
    if (path.startsWith(u"~/"_s) || path.startsWith(u"~\\"_s))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString normalized_path(const QString &path)
{
    return full_case_fold(resolved_path(path));
}

QStringList default_roots(const QString &comfyui_root)
{
    if (comfyui_root.trimmed().isEmpty())
        return {};
    const QString output = QDir::toNativeSeparators(QDir(expand_home(comfyui_root)).filePath(u"output"_s));
    if (!QFileInfo(output).isDir())
        return {};
    return {output};
}

QStringList unique_roots(const QStringList &roots)
{
    QStringList out;
    QStringList seen;
    for (const QString &root : roots) {
        if (root.trimmed().isEmpty())
            continue;
        const QString resolved = resolved_path(root);
        const QString identity = full_case_fold(resolved);
        if (seen.contains(identity))
            continue;
        seen.append(identity);
        out.append(resolved);
    }
    return out;
}

QString classify_file(const QString &path)
{
    return examine_file(path, {}).facts.kind;
}

QString describe_facts(const FileFacts &facts)
{
    const auto size = [&] { return u"%1 \u00d7 %2"_s.arg(facts.width).arg(facts.height); };
    const bool sized = facts.width > 0 && facts.height > 0;
    if (facts.kind == QLatin1String(KIND_VIDEO)) {
        QString text = u"%1 s"_s.arg(facts.duration, 0, 'f', 2);
        if (sized)
            text += u", "_s + size() + u", %1 fps"_s.arg(QString::number(facts.fps, 'g', 4));
        return text;
    }
    return facts.kind == QLatin1String(KIND_IMAGE) && sized ? size() : QString();
}

std::optional<FileStamp> file_stamp(const QString &path)
{
    std::error_code error;
    const fs::path native = fs_path(path);
    const auto size = fs::file_size(native, error);
    if (error)
        return std::nullopt;
    const auto modified = fs::last_write_time(native, error);
    if (error)
        return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
    return FileStamp{.identity = normalized_path(path),
                     .size = static_cast<long long>(size),
                     .modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()};
}

QString records_path()
{
    return QDir(paths().organizer_cache_dir).filePath(u"records.json"_s);
}

FileRecords load_file_records()
{
    nlohmann::json document;
    {
        const std::lock_guard lock(records_mutex());
        document = load_records_document();
    }
    FileRecords records;
    for (const auto &[name, value] : document.items()) {
        if (auto record = record_from_json(value))
            records.emplace(qs(name), std::move(*record));
    }
    return records;
}

void save_file_records(const FileRecords &learned)
{
    if (learned.empty())
        return;
    const std::lock_guard lock(records_mutex());
    nlohmann::json document = load_records_document();
    for (const auto &[identity, record] : learned)
        document[u8(identity)] = record_to_json(record);
    save_records_document(document);
}

Examination examine_file(const QString &path, const FileRecords &known, const CancelFlag *cancel)
{
    // Taken before the file is read: should it change meanwhile, the record carries the older state
    // and the next listing examines the file again.
    const auto stamp = file_stamp(path);
    if (stamp) {
        const auto it = known.find(stamp->identity);
        if (it != known.end() && it->second.size == stamp->size && it->second.modified_ns == stamp->modified_ns)
            return {.facts = it->second.facts};
    }
    Examination out;
    bool lasting = stamp.has_value();
    if (IMAGE_EXTENSIONS.contains(folded_extension(path))) {
        if (const auto size = image_verifies(path))
            out.facts = {
                .kind = qs(KIND_IMAGE), .width = std::max(0, size->width()), .height = std::max(0, size->height())};
        else
            out.facts = {.kind = qs(KIND_FILE)};
    } else {
        // Whatever keeps ffprobe from reading the file (an error, unusable output, no ffprobe at all)
        // means the file is not media we can show; only a probe that ran to its end says so for good.
        QElapsedTimer clock;
        clock.start();
        try {
            const VideoInfo info = probe_video(path, cancel);
            const bool picture = info.width > 0 && info.height > 0;
            out.facts = {.kind = qs(KIND_VIDEO),
                         .duration = info.duration,
                         .width = info.width,
                         .height = info.height,
                         .fps = picture ? info.fps : 0.0};
        } catch (const MediaError &) {
            out.facts = {.kind = qs(KIND_FILE)};
            const bool stopped = cancel && cancel->is_set();
            const bool timed_out = clock.elapsed() >= qint64(PROBE_TIMEOUT_SECONDS) * 1000;
            lasting = lasting && !stopped && !timed_out;
        } catch (const std::exception &) {
            out.facts = {.kind = qs(KIND_FILE)};
            lasting = false;
        }
    }
    if (lasting) {
        out.learned = std::pair(stamp->identity, FileRecord{.folder = normalized_path(QFileInfo(path).path()),
                                                            .size = stamp->size,
                                                            .modified_ns = stamp->modified_ns,
                                                            .facts = out.facts});
    }
    return out;
}

QStringList list_folder_entries(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return {};
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        keyed.emplace_back(full_case_fold(entry.fileName()), entry.filePath());
    // Character-code order of the folded names; equal names keep the directory's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList out;
    out.reserve(qsizetype(keyed.size()));
    for (const auto &[name, path] : keyed)
        out.append(QDir::toNativeSeparators(path));
    return out;
}

std::vector<OrganizerFile> list_folder_files(const QString &folder)
{
    const QStringList entries = list_folder_entries(folder);
    if (entries.isEmpty())
        return {};
    const FileRecords known = load_file_records();
    FileRecords learned;
    std::vector<OrganizerFile> files;
    files.reserve(std::size_t(entries.size()));
    for (const QString &path : entries) {
        Examination examined = examine_file(path, known);
        if (examined.learned)
            learned.insert(std::move(*examined.learned));
        files.push_back({path, examined.facts.kind});
    }
    save_file_records(learned);
    return files;
}

std::optional<QString> cache_key(const QString &video)
{
    const auto stamp = file_stamp(video);
    if (!stamp)
        return std::nullopt;
    const QString text =
        stamp->identity + u'|' + QString::number(stamp->size) + u'|' + QString::number(stamp->modified_ns);
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> thumbnail_path(const QString &video)
{
    const auto key = cache_key(video);
    if (!key)
        return std::nullopt;
    return QDir(paths().organizer_cache_dir).filePath(*key + u".jpg"_s);
}

std::optional<QString> cached_thumbnail(const QString &video)
{
    auto path = thumbnail_path(video);
    if (path && QFileInfo(*path).isFile())
        return path;
    return std::nullopt;
}

QString thumbnail_grab_time(double duration)
{
    const double half = duration > 0 ? duration / 2 : 0.0;
    return QString::number(std::min(half, 1.0), 'f', 3);
}

QString index_path()
{
    return QDir(paths().organizer_cache_dir).filePath(u"index.json"_s);
}

void reconcile_folder_cache(const QString &folder, const std::vector<OrganizerFile> &files)
{
    // The current thumbnail name of every listed video, by identity; empty when the video cannot be
    // examined any more (then any recorded thumbnail of it is stale).
    std::map<QString, QString> current;
    std::set<std::string> listed;
    for (const OrganizerFile &file : files) {
        const QString identity = normalized_path(file.path);
        listed.insert(u8(identity));
        if (!file.is_video())
            continue;
        const auto key = cache_key(file.path);
        current[identity] = key ? *key + u".jpg"_s : QString();
    }
    const std::string folder_key = u8(normalized_path(folder));
    const auto of_folder = [&](const nlohmann::json &entry) {
        return entry.is_object() && entry.contains("folder") && entry["folder"].is_string() &&
               entry["folder"].get_ref<const std::string &>() == folder_key;
    };

    {
        // A record of a file that left the folder would only grow the file; a changed file's record
        // is replaced when it is examined again.
        const std::lock_guard lock(records_mutex());
        nlohmann::json records = load_records_document();
        bool dropped = false;
        for (auto it = records.begin(); it != records.end();) {
            if (of_folder(it.value()) && !listed.contains(it.key())) {
                it = records.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
        if (dropped)
            save_records_document(records);
    }

    const std::lock_guard lock(index_mutex());
    nlohmann::json index = load_index();
    bool removed = false;
    for (auto it = index.begin(); it != index.end();) {
        const nlohmann::json &entry = it.value();
        if (!of_folder(entry)) {
            ++it;
            continue;
        }
        const QString thumbnail = entry.contains("thumbnail") && entry["thumbnail"].is_string()
                                      ? qs(entry["thumbnail"].get<std::string>())
                                      : QString();
        const auto listed = current.find(qs(it.key()));
        if (listed != current.end() && !thumbnail.isEmpty() && listed->second == thumbnail) {
            ++it;
            continue;
        }
        if (const auto file = cache_file_of(thumbnail))
            QFile::remove(*file);
        it = index.erase(it);
        removed = true;
    }
    if (removed)
        save_index(index);
}

QString generate_video_thumbnail(const QString &video, const CancelFlag *cancel, std::optional<double> duration)
{
    QDir().mkpath(paths().organizer_cache_dir);
    const auto thumbnail = thumbnail_path(video);
    if (!thumbnail)
        throw MediaError(u"Cannot read %1"_s.arg(video));
    if (QFileInfo(*thumbnail).isFile())
        return *thumbnail;

    if (!duration)
        duration = probe_video(video, cancel).duration;
    QString temporary = *thumbnail;
    temporary.replace(temporary.size() - 4, 4, u".tmp.jpg"_s);
    // The cheapest run that gives this picture: seeking before the input jumps to the key frame
    // before the grab time and decodes only from there; audio is not even read; the frame is scaled
    // on its way to the encoder. One decoder thread: a single frame gains nothing from more, and a
    // folder runs many of these side by side.
    run_process(ffmpeg_args("-y", "-ss", thumbnail_grab_time(*duration), "-an", "-threads", "1", "-i", video,
                            "-frames:v", "1", "-vf", "scale=150:150:force_original_aspect_ratio=decrease", "-q:v", "3",
                            temporary),
                {.cancel = cancel, .timeout_seconds = THUMBNAIL_TIMEOUT_SECONDS});
    // A rename replaces the target in one step, so a reader sees no thumbnail or a whole one.
    std::error_code error;
    fs::rename(fs_path(temporary), fs_path(*thumbnail), error);
    if (error)
        throw MediaError(u"Could not write the thumbnail of %1"_s.arg(video));

    const std::lock_guard lock(index_mutex());
    nlohmann::json index = load_index();
    index[u8(normalized_path(video))] = {{"folder", u8(normalized_path(QFileInfo(video).path()))},
                                         {"thumbnail", u8(QFileInfo(*thumbnail).fileName())}};
    save_index(index);
    return *thumbnail;
}

QImage load_image_fit(const QString &path, QSize box)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Decoding straight at the target size lets JPEG skip most of the work for large photos; formats
    // that cannot do that are scaled after reading.
    if (size.isValid() && !size.isEmpty() && (size.width() > box.width() || size.height() > box.height()))
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    return image.size() == image.size().scaled(box, Qt::KeepAspectRatio)
               ? image
               : image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

FileCard inspect_file(const QString &path, const FileRecords &known, const CancelFlag *cancel)
{
    Examination examined = examine_file(path, known, cancel);
    FileCard card{.facts = std::move(examined.facts), .learned = std::move(examined.learned)};
    const QSize box(THUMBNAIL_SIZE, THUMBNAIL_SIZE);
    if (card.facts.kind == QLatin1String(KIND_IMAGE)) {
        card.thumbnail = load_image_fit(path, box);
    } else if (card.facts.kind == QLatin1String(KIND_VIDEO)) {
        if (const auto thumbnail = cached_thumbnail(path)) {
            card.thumbnail = load_image_fit(*thumbnail, box);
            card.has_cached_thumbnail = true;
        }
    }
    return card;
}

FileCard thumbnail_card(const QString &video, const CancelFlag *cancel, std::optional<double> duration)
{
    const QString thumbnail = generate_video_thumbnail(video, cancel, duration);
    return {.facts = {.kind = qs(KIND_VIDEO)},
            .thumbnail = load_image_fit(thumbnail, QSize(THUMBNAIL_SIZE, THUMBNAIL_SIZE)),
            .has_cached_thumbnail = true};
}

bool SendTarget::accepts(const QString &kind) const
{
    if (kind == QLatin1String(KIND_FOLDER))
        return folder;
    if (kind == QLatin1String(KIND_IMAGE))
        return image;
    if (kind == QLatin1String(KIND_VIDEO))
        return video;
    if (kind == QLatin1String(KIND_FILE))
        return file;
    return false;
}

} // namespace quorrin::organizer
