#include "quorrin/engine/core/file_names.h"

#include <QDir>
#include <QFileInfo>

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

namespace {

bool taken(const QString &candidate)
{
    const QFileInfo info(candidate);
    return info.exists() || info.isSymLink();
}

// The first free "{stem} ({n}){extension}" beside path, or path when all 9999 are taken.
QString first_free(const QString &path, const QString &stem, const QString &extension)
{
    const QDir folder = QFileInfo(path).dir();
    for (int n = 1; n <= 9999; ++n) {
        const QString candidate = folder.filePath(u"%1 (%2)%3"_s.arg(stem).arg(n).arg(extension));
        if (!taken(candidate))
            return candidate;
    }
    return path;
}

} // namespace

QString next_available_path(const QString &path)
{
    if (!taken(path))
        return path;
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? first_free(path, name.left(dot), name.mid(dot)) : first_free(path, name, QString());
}

QString next_available_folder(const QString &path)
{
    if (!taken(path))
        return path;
    return first_free(path, QFileInfo(path).fileName(), QString());
}

} // namespace quorrin
