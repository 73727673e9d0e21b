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

namespace {

// Whether arrays and objects nest deeper than limit. Brackets inside strings do not count; for a valid
// document the count is exact, and an invalid one is refused by the parser at its first fault, which
// this scan has already passed at the same depth. One pass over the bytes, no allocation.
bool nested_deeper_than(const QByteArray &bytes, int limit)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<ordered_json> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<ordered_json> parse_json(const QByteArray &bytes, QString *why)
{
    // nlohmann skips a UTF-8 byte-order mark silently; a file that starts with one is not plain JSON.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return refuse(why, u"not valid JSON (it starts with a byte-order mark)"_s);
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion (and the error check) runs when the result becomes a QString.
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return refuse(why, u"not valid UTF-8 text"_s);
    // Checked before parsing: the parser itself keeps its nesting on the heap, but the document it
    // would build could not be copied or freed without overflowing the stack.
    if (nested_deeper_than(bytes, MAX_JSON_DEPTH))
        return refuse(why, u"not valid JSON (nested deeper than %1 levels)"_s.arg(MAX_JSON_DEPTH));
    try {
        return ordered_json::parse(bytes.begin(), bytes.end());
    } catch (const ordered_json::parse_error &e) {
        // e.byte is the 1-based position of the offending byte; reported as line and column.
        const qsizetype end = std::clamp<qsizetype>(qsizetype(e.byte) - 1, 0, bytes.size());
        const QByteArray before = bytes.left(end);
        const qsizetype line = before.count('\n') + 1;
        const qsizetype column = end - (before.lastIndexOf('\n') + 1) + 1;
        return refuse(why, u"not valid JSON (line %1, column %2)"_s.arg(line).arg(column));
    } catch (const ordered_json::exception &) {
        // The library's other failures are values it cannot hold: a number beyond a double (1e999).
        return refuse(why, u"not valid JSON (a number is out of range)"_s);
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
