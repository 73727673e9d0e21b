/*
 * Imports a brand's logo and watermark into the overlay folder under names built from the cleaned
 * brand name, and paints a preview of such a pair. create_brand_kit cleans the name, checks each
 * path and hands the valid ones to import_image, which adds its messages to the same result log.
 * render_brand_preview is independent of that: it works from any two image paths and writes
 * nothing to disk.
 */
#include "quorrin/engine/video/brand_kits.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/video/brand_overlays.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Shared with brand_overlays, whose brand_names and brand_files find a kit by these same endings.
const QString LOGO_SUFFIX = QString::fromLatin1(brand::LOGO_SUFFIX);
const QString WATERMARK_SUFFIX = QString::fromLatin1(brand::WATERMARK_SUFFIX);

// One file of a kit; returns whether it was copied.
bool import_image(const QString &source, const QString &overlays_dir, const QString &target_name, const QString &label,
                  const OverwriteQuestion &may_overwrite, QStringList &log)
{
    if (!is_valid_png_path(source)) {
        log << u"Select a valid PNG %1."_s.arg(label);
        return false;
    }
    QDir().mkpath(overlays_dir);
    const QString target = QDir(overlays_dir).filePath(target_name);
    if (QFileInfo::exists(target)) {
        // An empty callback counts as a refusal, so nothing is replaced without consent.
        if (!may_overwrite || !may_overwrite(target_name)) {
            log << u"Skipped existing %1."_s.arg(target_name);
            return false;
        }
        // QFile::copy refuses to overwrite, so the old file has to go first.
        if (!QFile::remove(target))
            throw Error(u"Could not replace %1."_s.arg(QDir::toNativeSeparators(target)));
    }
    QFile in(source);
    if (!in.copy(target))
        throw Error(u"Could not copy %1 to %2: %3"_s.arg(QDir::toNativeSeparators(source),
                                                         QDir::toNativeSeparators(target), in.errorString()));
    // The copy keeps the source's time stamps, as a file manager's copy would.
    const QFileInfo from(source);
    QFile out(target);
    // Setting file times needs an open file, and ReadWrite opens it without truncating the copy.
    // If opening fails, the import still counts and only the time stamps differ.
    if (out.open(QIODevice::ReadWrite)) {
        out.setFileTime(from.lastModified(), QFileDevice::FileModificationTime);
        out.setFileTime(from.lastRead(), QFileDevice::FileAccessTime);
    }
    log << u"Imported %1: %2"_s.arg(label, target_name);
    return true;
}

// Scaled smoothly with its aspect kept to fit inside w x h; a null image when unreadable.
QImage read_fit(const QString &path, int w, int h)
{
    if (path.isEmpty())
        return {};
    const QImage image = read_image_by_extension(path);
    if (image.isNull())
        return {};
    // The tighter side decides: 1000 x 500 fitted into 450 x 180 becomes 360 x 180. Smaller images
    // are enlarged in the same way.
    return image.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QString safe_brand_name(const QString &name)
{
    QString out;
    for (const QChar c : name.trimmed()) {
        if (c.isLetterOrNumber() || c == u'_' || c == u'-')
            out += c;
    }
    // Stripping the ends comes after the filter because removed characters can expose new ones:
    // "!_Neo" becomes "_Neo" and then "Neo". A name of only "_" and "-" ends up empty.
    qsizetype start = 0;
    qsizetype end = out.size();
    while (start < end && (out[start] == u'_' || out[start] == u'-'))
        ++start;
    while (end > start && (out[end - 1] == u'_' || out[end - 1] == u'-'))
        --end;
    return out.mid(start, end - start);
}

bool is_valid_png_path(const QString &path)
{
    return !path.isEmpty() && QFileInfo::exists(path) && QFileInfo(path).suffix().toLower() == u"png"_s;
}

BrandCreation create_brand_kit(const QString &brand_name, const QString &logo_path, const QString &watermark_path,
                               const QString &overlays_dir, const OverwriteQuestion &may_overwrite)
{
    BrandCreation result;
    result.brand = safe_brand_name(brand_name);
    if (result.brand.isEmpty()) {
        result.log << u"Enter a brand name first."_s;
        return result;
    }
    // Each file stands alone: an empty or invalid path is passed over without a log line, and a
    // refused logo does not keep the watermark from being imported.
    if (is_valid_png_path(logo_path)) {
        result.created |=
            import_image(logo_path, overlays_dir, result.brand + LOGO_SUFFIX, u"logo"_s, may_overwrite, result.log);
    }
    if (is_valid_png_path(watermark_path)) {
        result.created |= import_image(watermark_path, overlays_dir, result.brand + WATERMARK_SUFFIX, u"watermark"_s,
                                       may_overwrite, result.log);
    }
    if (result.created)
        result.log << u"Brand created: "_s + result.brand;
    return result;
}

QImage render_brand_preview(const QString &logo_path, const QString &watermark_path)
{
    const int w = BRAND_PREVIEW_WIDTH;
    const int h = BRAND_PREVIEW_HEIGHT;
    QImage picture(w, h, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(u"#07101e"_s));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(QColor(u"#12305d"_s));
    // A one-pixel outline reaches one pixel beyond the given width and height, so without the -1
    // the right and bottom edges would fall outside the picture.
    painter.drawRect(0, 0, w - 1, h - 1);
    // Multiplying before dividing matters in integer arithmetic, as 75 / 100 alone would be 0. A
    // logo fitted to 360 x 180 lands at (120, 110).
    const QImage logo = read_fit(logo_path, w * 75 / 100, h * 45 / 100);
    if (!logo.isNull())
        painter.drawImage((w - logo.width()) / 2, (h - logo.height()) / 2, logo);
    const QImage watermark = read_fit(watermark_path, w * 15 / 100, h * 10 / 100);
    if (!watermark.isNull())
        painter.drawImage(w - 10 - watermark.width(), h - 10 - watermark.height(), watermark);
    // The painter must let go of the image before it is returned.
    painter.end();
    return picture;
}

} // namespace quorrin
