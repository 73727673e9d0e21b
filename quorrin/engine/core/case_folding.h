#pragma once

#include <QString>

namespace quorrin {

// Full Unicode case folding: every character is replaced by its full folding where it has one (the
// sharp s becomes "ss", the dotted capital I becomes "i" plus a combining dot), else by its simple
// folding. QString::toCaseFolded applies the simple folding only, which keeps "Straße" and "STRASSE"
// apart; text compared without regard to letter case goes through here instead.
QString full_case_fold(const QString &text);

} // namespace quorrin
