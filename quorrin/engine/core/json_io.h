#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorrin {

using ordered_json = nlohmann::ordered_json;

// The persisted JSON form used by every document the application writes: indent 2, ASCII only
// (non-ASCII as \u escapes, surrogate pairs beyond the basic plane), whole numbers without a decimal
// point and fractions with one, empty containers as {} and []. No final line feed.
std::string dump_json(const ordered_json &doc);

// dump_json plus the final line feed, as written to files.
QByteArray json_file_bytes(const ordered_json &doc);

// Text form of a JSON value: strings verbatim, null as empty text, anything else as compact JSON.
QString json_text(const ordered_json &value);

// Text form of object[key], or def when the key is absent or null.
QString json_text_field(const ordered_json &object, const char *key, const QString &def = {});

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<QByteArray> read_file_bytes(const QString &path);

// Parses strict UTF-8 JSON; nothing on invalid UTF-8 or invalid JSON. A byte-order mark is invalid.
std::optional<ordered_json> parse_json(const QByteArray &bytes);

// Reads and parses a JSON file; nothing when the file is missing, unreadable or not valid JSON.
std::optional<ordered_json> read_json_file(const QString &path);

enum class AtomicFallback {
    Fail,        // a refused replacement is an error; the previous file stays intact
    WriteInPlace // a refused replacement falls back to rewriting the target in place
};

// Temporary files of a save older than this are left over from a killed save and removed by the next
// save of the same file.
inline constexpr int STALE_TEMPORARY_SECONDS = 60;

// Writes bytes to a uniquely named ".tmp" file in the target's folder, then renames it over the target
// in one step, so readers only ever see the old or the new complete file. Throws Error on failure.
// Stale temporary files of earlier saves of the same target are removed first.
void write_file_atomic(const QString &path, const QByteArray &bytes, AtomicFallback fallback = AtomicFallback::Fail);

// write_file_atomic of json_file_bytes(doc).
void write_json_file_atomic(const QString &path, const ordered_json &doc);

} // namespace quorrin
