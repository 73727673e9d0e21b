#pragma once

// Names of files the tools write: made from text the user typed, or chosen so that nothing existing
// is overwritten.

#include <QString>

namespace quorrin {

// A file name (without extension) for a title: surrounding blanks removed, every white-space
// character turned into "_", the characters \ / : * ? " < > | removed; fallback when nothing is left.
QString safe_name(const QString &title, const QString &fallback = QStringLiteral("merged"));

// A file name split before its last dot: "clip.final.mp4" gives "clip.final" and ".mp4". A name
// without a dot, or whose only dot leads it (".hidden"), has no extension.
struct StemAndExtension {
    QString stem;
    QString extension; // with its dot, or empty
};
StemAndExtension split_file_name(const QString &file_name);

// The path itself when nothing exists there (a folder or a dangling link counts as existing), else
// the first free "{stem} ({n}){extension}" beside it for n = 1..9999, else the path unchanged.
QString next_available_path(const QString &path);

} // namespace quorrin
