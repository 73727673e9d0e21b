#include "quorrin/engine/organizer/organizer.h"

#include "quorrin/engine/core/case_folding.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"

#include <QCryptographicHash>
#include <QDir>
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
// decoding the pixels; PNG files also get their chunk structure checked.
bool image_verifies(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return false;
    const QByteArray format = reader.format();
    const QSize size = reader.size();
    // Handlers that cannot tell the size without decoding report an invalid size without an error;
    // that is no failure. A header the handler could not read is.
    if (!size.isValid() && reader.error() != QImageReader::UnknownError)
        return false;
    if (size.isValid() && (size.isEmpty() || qint64(size.width()) * size.height() > MAX_IMAGE_PIXELS))
        return false;
    if (format == "png")
        return png_structure_valid(path);
    return true;
}

std::mutex &index_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The index as a sorted document, so that every save writes members in name order at every level.
// Missing, unreadable, unparsable or not an object: empty.
nlohmann::json load_index()
{
    const auto bytes = read_file_bytes(index_path());
    if (!bytes)
        return nlohmann::json::object();
    const auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object())
        return nlohmann::json::object();
    return nlohmann::json(*parsed);
}

void save_index(const nlohmann::json &index)
{
    QDir().mkpath(paths().organizer_cache_dir);
    write_json_file_atomic(index_path(), ordered_json(index));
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
    if (IMAGE_EXTENSIONS.contains(folded_extension(path)))
        return qs(image_verifies(path) ? KIND_IMAGE : KIND_FILE);
    // Whatever keeps ffprobe from reading the file (an error, unusable output, no ffprobe at all)
    // means the file is not media we can show.
    try {
        get_video_info(path);
        return qs(KIND_VIDEO);
    } catch (const std::exception &) {
        return qs(KIND_FILE);
    }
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
    std::vector<OrganizerFile> files;
    for (const QString &path : list_folder_entries(folder))
        files.push_back({path, classify_file(path)});
    return files;
}

std::optional<QString> cache_key(const QString &video)
{
    std::error_code error;
    const fs::path path = fs_path(video);
    const auto size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    const auto modified = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
    const long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const QString text = normalized_path(video) + u'|' + QString::number(size) + u'|' + QString::number(nanoseconds);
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
    for (const OrganizerFile &file : files) {
        if (!file.is_video())
            continue;
        const auto key = cache_key(file.path);
        current[normalized_path(file.path)] = key ? *key + u".jpg"_s : QString();
    }
    const std::string folder_key = u8(normalized_path(folder));

    const std::lock_guard lock(index_mutex());
    nlohmann::json index = load_index();
    bool removed = false;
    for (auto it = index.begin(); it != index.end();) {
        const nlohmann::json &entry = it.value();
        const bool ours = entry.is_object() && entry.contains("folder") && entry["folder"].is_string() &&
                          entry["folder"].get_ref<const std::string &>() == folder_key;
        if (!ours) {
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

QString generate_video_thumbnail(const QString &video, const CancelFlag *cancel)
{
    QDir().mkpath(paths().organizer_cache_dir);
    const auto thumbnail = thumbnail_path(video);
    if (!thumbnail)
        throw MediaError(u"Cannot read %1"_s.arg(video));
    if (QFileInfo(*thumbnail).isFile())
        return *thumbnail;

    const VideoInfo info = get_video_info(video);
    QString temporary = *thumbnail;
    temporary.replace(temporary.size() - 4, 4, u".tmp.jpg"_s);
    run_process(ffmpeg_args("-y", "-ss", thumbnail_grab_time(info.duration), "-i", video, "-frames:v", "1", "-vf",
                            "scale=150:150:force_original_aspect_ratio=decrease", "-q:v", "3", temporary),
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

FileCard inspect_file(const QString &path)
{
    FileCard card{.kind = classify_file(path)};
    const QSize box(THUMBNAIL_SIZE, THUMBNAIL_SIZE);
    if (card.kind == QLatin1String(KIND_IMAGE)) {
        card.thumbnail = load_image_fit(path, box);
    } else if (card.kind == QLatin1String(KIND_VIDEO)) {
        if (const auto thumbnail = cached_thumbnail(path)) {
            card.thumbnail = load_image_fit(*thumbnail, box);
            card.has_cached_thumbnail = true;
        }
    }
    return card;
}

FileCard thumbnail_card(const QString &video, const CancelFlag *cancel)
{
    const QString thumbnail = generate_video_thumbnail(video, cancel);
    return {.kind = qs(KIND_VIDEO),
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
