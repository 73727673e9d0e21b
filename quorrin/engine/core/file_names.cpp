#include "quorrin/engine/core/file_names.h"

using namespace Qt::StringLiterals;

namespace quorrin {

QString safe_name(const QString &title, const QString &fallback)
{
    static const QString forbidden = u"\\/:*?\"<>|"_s;
    QString out;
    for (const QChar c : title.trimmed()) {
        if (c.isSpace())
            out += u'_';
        else if (!forbidden.contains(c))
            out += c;
    }
    return out.isEmpty() ? fallback : out;
}

} // namespace quorrin
