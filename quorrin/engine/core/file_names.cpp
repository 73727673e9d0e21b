#include "quorrin/engine/core/file_names.h"

#include "quorrin/engine/core/errors.h"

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

StemAndExtension split_file_name(const QString &file_name)
{
    const qsizetype dot = file_name.lastIndexOf(u'.');
    // Covers both -1 (no dot) and 0 (only a leading dot).
    if (dot <= 0)
        return {file_name, QString()};
    return {file_name.left(dot), file_name.mid(dot)};
}

namespace {

bool taken(const QString &candidate)
{
    const QFileInfo info(candidate);
    // exists() follows links and is false for a dangling one, hence the second test.
    return info.exists() || info.isSymLink();
}

// The first free "{stem} ({n}){extension}" beside path, or path when all 9999 are taken.
QString first_free(const QString &path, const QString &stem, const QString &extension)
{
    const QDir folder = QFileInfo(path).dir();
    for (int n = 1; n <= 9999; ++n) {
        // One multi-argument arg(): a stem holding "%2" must not be filled in by a later call.
        const QString candidate = folder.filePath(u"%1 (%2)%3"_s.arg(stem, QString::number(n), extension));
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
    const auto [stem, extension] = split_file_name(QFileInfo(path).fileName());
    return first_free(path, stem, extension);
}

QString next_available_folder(const QString &path)
{
    if (!taken(path))
        return path;
    // The whole name serves as the stem: "v1.2" becomes "v1.2 (1)", where splitting would give "v1
    // (1).2".
    return first_free(path, QFileInfo(path).fileName(), QString());
}

QTemporaryDir make_work_dir()
{
    // QTemporaryDir makes the folder with owner-only permissions and a name nobody can predict.
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(u"quorrin-XXXXXX"_s));
    if (!dir.isValid())
        throw Error(u"Could not create a temporary folder in %1: %2"_s.arg(QDir::toNativeSeparators(QDir::tempPath()),
                                                                           dir.errorString()));
    return dir;
}

} // namespace quorrin
