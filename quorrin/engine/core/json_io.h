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
// Text that is not valid UTF-8 throws, unless replace_invalid_text is set: then each bad byte is
// written as U+FFFD (for output that must always be one readable document, such as a command's result).
std::string dump_json(const ordered_json &doc, bool replace_invalid_text = false);

// dump_json plus the final line feed, as written to files.
QByteArray json_file_bytes(const ordered_json &doc);

// Text form of a JSON value: strings verbatim, null as empty text, anything else as compact JSON.
QString json_text(const ordered_json &value);

// Text form of object[key], or def when the key is absent or null.
QString json_text_field(const ordered_json &object, const char *key, const QString &def = {});

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<QByteArray> read_file_bytes(const QString &path);

// The deepest nesting of arrays and objects a document may have ("[[1]]" is two levels). Code that
// walks a document (copying, comparing, writing, destroying it) recurses once per level; without a
// limit a file of "[[[[..." exhausts the stack, and a Windows main thread has only 1 MB of it.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses strict UTF-8 JSON; nothing on invalid UTF-8, invalid JSON or nesting deeper than
// MAX_JSON_DEPTH. A byte-order mark is invalid. Every JSON document that comes from outside the
// program (files, other programs' output, server answers) is read through here, so the checks hold
// everywhere. When why is given it receives the reason, worded to follow "<document> is ":
//   not valid JSON (it starts with a byte-order mark) | not valid UTF-8 text
//   not valid JSON (line 3, column 10) | not valid JSON (a number is out of range)
//   not valid JSON (nested deeper than 512 levels)
std::optional<ordered_json> parse_json(const QByteArray &bytes, QString *why = nullptr);

// parse_json for documents a person may have edited, where one odd value must not cost the rest:
// - an escape of a lone UTF-16 surrogate ("\ud800") reads as U+FFFD, in that string only;
// - a whole number beyond 64 bits, which no JSON value here can hold as written (it would come back
//   as a float), is left out: its object member or array element is dropped, and the rest is kept.
// Everything else that parse_json refuses is refused here too.
std::optional<ordered_json> parse_json_tolerant(const QByteArray &bytes);

// Reads and parses a JSON file; nothing when the file is missing, unreadable or not valid JSON (as
// parse_json reads it).
std::optional<ordered_json> read_json_file(const QString &path);

enum class AtomicFallback {
    Fail,        // a refused replacement is an error; the previous file stays intact
    WriteInPlace // a refused replacement falls back to rewriting the target in place
};

// Temporary files of a save older than this are left over from a killed save and removed by the next
// save of the same file.
inline constexpr int STALE_TEMPORARY_SECONDS = 60;

// Writes bytes to a temporary file in the target's folder, flushes it to the disk and renames it over
// the target in one step, so readers (and a restart after a power cut) only ever see the old or the new
// complete file. The replaced file's permissions are kept; a symbolic link is written through: the link
// stays and the file it points to is replaced. Throws Error on failure. Stale "<name>.XXXXXX.tmp" files
// that earlier, killed saves of the same target left behind are removed first.
void write_file_atomic(const QString &path, const QByteArray &bytes, AtomicFallback fallback = AtomicFallback::Fail);

// write_file_atomic of json_file_bytes(doc).
void write_json_file_atomic(const QString &path, const ordered_json &doc);

} // namespace quorrin
