#pragma once

// Names of files the tools write, made from text the user typed.

#include <QString>
#include <QTemporaryDir>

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

// Free names for outputs that must not replace an existing file or folder (anything at the path,
// a dangling link included, counts as taken).
//
// A file: the path itself when free, else the first free "Name (n).ext" for n = 1..9999 (the number
// goes before the last extension; a name without one gets it at the end), else the path unchanged.
QString next_available_path(const QString &path);
// A folder: the path itself when free, else the first free "Name (n)" for n = 1..9999 (a dot in the
// name is part of the name), else the path unchanged.
QString next_available_folder(const QString &path);

// A fresh folder for the working files of one job or one grab (intermediate clips, preview frames):
// made in the system's temporary folder under a random name, readable and writable by its owner
// only, and removed with everything in it when the object goes. No other tool, no second copy of the
// program and no other user can find, plant or replace a file in it, which a fixed name in the shared
// temporary folder allows. Throws Error when it cannot be made.
QTemporaryDir make_work_dir();

} // namespace quorrin
