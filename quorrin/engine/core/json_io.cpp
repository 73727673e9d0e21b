#include "quorrin/engine/core/json_io.h"

#include "quorrin/engine/core/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <QTemporaryFile>

#include <algorithm>
#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace quorrin {

std::string dump_json(const ordered_json &doc)
{
    return doc.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::strict);
}

QByteArray json_file_bytes(const ordered_json &doc)
{
    QByteArray bytes = QByteArray::fromStdString(dump_json(doc));
    bytes.append('\n');
    return bytes;
}

QString json_text(const ordered_json &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString json_text_field(const ordered_json &object, const char *key, const QString &def)
{
    if (!object.is_object())
        return def;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? def : json_text(*it);
}

std::optional<QByteArray> read_file_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<ordered_json> parse_json(const QByteArray &bytes)
{
    // nlohmann skips a UTF-8 byte-order mark silently; a file that starts with one is not plain JSON.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion (and the error check) runs when the result becomes a QString.
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    // Even without exceptions for syntax errors, the library throws for values it cannot hold (a number
    // such as 1e999 overflows a double): every failure of the library is an invalid document here.
    try {
        ordered_json doc = ordered_json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
        if (doc.is_discarded())
            return std::nullopt;
        return doc;
    } catch (const ordered_json::exception &) {
        return std::nullopt;
    }
}

std::optional<ordered_json> read_json_file(const QString &path)
{
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return std::nullopt;
    return parse_json(*bytes);
}

namespace {

// The temporary files of earlier saves of target that never finished (the program was killed between
// creating one and renaming it): "<name>.XXXXXX.tmp" beside target, last written over a minute ago, so
// that a save running in another process at this moment keeps its own. target itself is never touched.
void remove_stale_temporaries(const QFileInfo &target)
{
    const QString prefix = target.fileName() + u'.';
    const QDateTime stale_before = QDateTime::currentDateTimeUtc().addSecs(-STALE_TEMPORARY_SECONDS);
    const QFileInfoList entries = QDir(target.absolutePath()).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.size() != prefix.size() + 10 || !name.startsWith(prefix) || !name.endsWith(u".tmp"_s))
            continue;
        const QStringView unique = QStringView(name).mid(prefix.size(), 6);
        const bool generated = std::all_of(unique.begin(), unique.end(), [](QChar c) { return c.isLetterOrNumber(); });
        if (generated && entry.lastModified().toUTC() < stale_before)
            QFile::remove(entry.absoluteFilePath());
    }
}

} // namespace

void write_file_atomic(const QString &path, const QByteArray &bytes, AtomicFallback fallback)
{
    const QFileInfo info(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw Error(u"Could not create folder: %1"_s.arg(QDir::toNativeSeparators(info.absolutePath())));

    remove_stale_temporaries(info);
    QTemporaryFile tmp(info.absolutePath() + u'/' + info.fileName() + u".XXXXXX.tmp"_s);
    tmp.setAutoRemove(false);
    if (!tmp.open())
        throw Error(u"Could not write %1: %2"_s.arg(shown, tmp.errorString()));
    const QString tmp_path = tmp.fileName();
    const bool written = tmp.write(bytes) == bytes.size() && tmp.flush();
    tmp.close();
    if (!written) {
        QFile::remove(tmp_path);
        throw Error(u"Could not write %1: %2"_s.arg(shown, tmp.errorString()));
    }

    // std::filesystem::rename replaces the target in one step (rename(2) / MoveFileEx with
    // MOVEFILE_REPLACE_EXISTING); QFile::rename refuses to overwrite.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(tmp_path.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), ec);
    if (!ec)
        return;
    QFile::remove(tmp_path);
    if (fallback == AtomicFallback::WriteInPlace) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush())
            return;
        throw Error(u"Could not write %1: %2"_s.arg(shown, file.errorString()));
    }
    throw Error(u"Could not replace %1: %2"_s.arg(shown, QString::fromStdString(ec.message())));
}

void write_json_file_atomic(const QString &path, const ordered_json &doc)
{
    write_file_atomic(path, json_file_bytes(doc));
}

} // namespace quorrin
