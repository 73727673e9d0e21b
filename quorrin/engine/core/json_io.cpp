#include "quorrin/engine/core/json_io.h"

#include "quorrin/engine/core/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringConverter>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin {

std::string dump_json(const ordered_json &doc, bool replace_invalid_text)
{
    return doc.dump(2, ' ', /*ensure_ascii=*/true,
                    replace_invalid_text ? nlohmann::json::error_handler_t::replace
                                         : nlohmann::json::error_handler_t::strict);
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

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the "\uXXXX" escape at bytes[at] (the backslash), or -1 when there is none.
int escaped_unit(const QByteArray &bytes, qsizetype at)
{
    if (at + 6 > bytes.size() || bytes[at] != '\\' || bytes[at + 1] != 'u')
        return -1;
    int unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(bytes[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The text with every escape of a lone surrogate inside a string replaced by "\ufffd"; pairs and
// everything outside strings are copied unchanged. Valid UTF-8 never has '"' or '\\' inside a multi-byte
// character, so a byte-wise walk finds every string.
QByteArray replace_lone_surrogate_escapes(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    bool in_string = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (!in_string) {
            in_string = c == '"';
            out.append(c);
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.append(c);
            continue;
        }
        if (c != '\\' || i + 1 >= bytes.size()) {
            out.append(c);
            continue;
        }
        const int unit = escaped_unit(bytes, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            out.append(bytes.mid(i, 2)); // any other escape, kept whole so '\\"' cannot end the string
            ++i;
            continue;
        }
        const int next = escaped_unit(bytes, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(bytes.mid(i, 12));
            i += 11;
            continue;
        }
        out.append("\\ufffd");
        i += 5;
    }
    return out;
}

// Builds the document like the library's own reader, but leaves out whole numbers the reader could
// only hold as floats (it hands them over as floats together with their text).
// (The check below sees the JSON destructor's deep-destruction stack, which could in theory fail to
// allocate; the library's own reader has the same members.)
class TolerantBuilder { // NOLINT(bugprone-exception-escape)
public:
    using Json = ordered_json;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        if (!std::isfinite(value))
            return false; // beyond a double: an invalid document, as for parse_json
        if (text.find_first_of(".eE") == Json::string_t::npos)
            return true; // a whole number too large to keep as written: left out
        return add(Json(value));
    }
    bool string(Json::string_t &value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t &) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t &name)
    {
        m_key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

    Json take() { return std::move(m_root); }

private:
    // Containers being filled, innermost last, each with the key it goes under in its parent.
    struct Open {
        Json value;
        Json::string_t key;
    };

    bool add(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
        } else if (Json &parent = m_open.back().value; parent.is_object()) {
            parent[m_key] = std::move(value);
        } else {
            parent.push_back(std::move(value));
        }
        return true;
    }
    bool open(Json empty)
    {
        m_open.push_back({std::move(empty), m_key});
        return true;
    }
    bool close()
    {
        Open done = std::move(m_open.back());
        m_open.pop_back();
        m_key = std::move(done.key);
        return add(std::move(done.value));
    }

    Json m_root;
    std::vector<Open> m_open;
    Json::string_t m_key;
};

} // namespace

std::optional<ordered_json> parse_json_tolerant(const QByteArray &bytes)
{
    // The same checks of the bytes as parse_json: no byte-order mark, strict UTF-8, bounded nesting.
    if (bytes.startsWith("\xEF\xBB\xBF") || nested_deeper_than(bytes, MAX_JSON_DEPTH))
        return std::nullopt;
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    const QByteArray text = replace_lone_surrogate_escapes(bytes);
    TolerantBuilder builder;
    try {
        if (!ordered_json::sax_parse(text.begin(), text.end(), &builder))
            return std::nullopt;
    } catch (const ordered_json::exception &) {
        return std::nullopt;
    }
    return builder.take();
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
    if (info.isDir())
        throw Error(u"Could not write %1: it is a folder"_s.arg(shown));

    remove_stale_temporaries(info);
    // QSaveFile does what a replacing save needs: the new content goes to a temporary file beside the
    // target (unnamed until complete where the system allows it, so a long target name cannot break
    // it), is flushed to the disk (fdatasync / FlushFileBuffers) before the rename, so a power cut
    // leaves the old or the new file and never an empty one; the new file takes over the permissions
    // of the file it replaces (a new file gets the usual ones for the umask); and a target that is a
    // symbolic link is resolved first, so the link stays and the file it points to is replaced.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(u"Could not write %1: %2"_s.arg(shown, file.errorString()));
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw Error(u"Could not write %1: %2"_s.arg(shown, reason));
    }
    if (file.commit())
        return;
    const QString reason = file.errorString();
    // Only a refused rename falls back: after a failed write the old file is still the good one.
    if (fallback == AtomicFallback::WriteInPlace && file.error() == QFileDevice::RenameError) {
        QFile in_place(path);
        if (in_place.open(QIODevice::WriteOnly | QIODevice::Truncate) && in_place.write(bytes) == bytes.size() &&
            in_place.flush())
            return;
        throw Error(u"Could not write %1: %2"_s.arg(shown, in_place.errorString()));
    }
    throw Error(u"Could not replace %1: %2"_s.arg(shown, reason));
}

void write_json_file_atomic(const QString &path, const ordered_json &doc)
{
    write_file_atomic(path, json_file_bytes(doc));
}

} // namespace quorrin
