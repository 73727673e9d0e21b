#pragma once

// Names of files the tools write, made from text the user typed.

#include <QString>

namespace quorrin {

// A file name (without extension) for a title: surrounding blanks removed, every white-space
// character turned into "_", the characters \ / : * ? " < > | removed; fallback when nothing is left.
QString safe_name(const QString &title, const QString &fallback = QStringLiteral("merged"));

} // namespace quorrin
