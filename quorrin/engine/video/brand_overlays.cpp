#include "quorrin/engine/video/brand_overlays.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin::brand {

std::optional<QString> first_existing(const QString &folder, const QStringList &names)
{
    for (const QString &name : names) {
        const QString path = QDir(folder).filePath(name);
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

QStringList brand_names(const QString &folder)
{
    QStringList names{qs(ZELMARK)};
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &file : files) {
        for (const auto *suffix : {LOGO_SUFFIX, WATERMARK_SUFFIX}) {
            const QString ending = qs(suffix);
            // A file named only "_overlogo.png" would make a brand without a name: nothing to pick.
            if (file.endsWith(ending) && file.size() > ending.size())
                names.append(file.left(file.size() - ending.size()));
        }
    }
    // QString's ordering compares UTF-16 code units, which is the character-code order for every name
    // the Settings tab makes (letters, digits, "_" and "-").
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

BrandFiles brand_files(const QString &folder, const QString &brand, KitFiles which)
{
    if (brand == qs(ZELMARK))
        return {first_existing(folder, {qs(ZELMARK_LOGO_FILE)}), std::nullopt};
    QStringList logos{brand + qs(LOGO_SUFFIX)};
    QStringList watermarks{brand + qs(WATERMARK_SUFFIX)};
    if (which == KitFiles::WithGenericFallback) {
        logos << qs(GENERIC_LOGO_FILE);
        watermarks << qs(GENERIC_WATERMARK_FILE);
    }
    return {first_existing(folder, logos), first_existing(folder, watermarks)};
}

QSize overlay_image_size(const QString &path)
{
    QImageReader reader(path);
    QSize size = reader.size();
    // Some formats only know their size after decoding.
    if (!size.isValid())
        size = reader.read().size();
    if (size.width() <= 0 || size.height() <= 0)
        throw Error(u"Could not read %1: %2"_s.arg(QDir::toNativeSeparators(path), reader.errorString()));
    return size;
}

} // namespace quorrin::brand
