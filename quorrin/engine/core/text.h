/*
 * Converts between UTF-8 and QString; passing the explicit length lets views lack a terminating
 * null.
 */
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace quorrin {

inline QString qs(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}
inline std::string u8(const QString &s)
{
    return s.toStdString();
}

} // namespace quorrin
