#include "quorrin/engine/image/image_io.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/gif_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A listed file and its lower-cased name, the sort key.
struct Lower {
    QString name;
    QString path;
};

// Character-code order of two strings (code points, not UTF-16 units).
bool code_point_less(const QString &a, const QString &b)
{
    const QList<uint> ua = a.toUcs4();
    const QList<uint> ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

QString lower_suffix(const QString &file_name)
{
    // The extension is the part from the last dot, provided the dot neither starts nor ends the name.
    const qsizetype dot = file_name.lastIndexOf(u'.');
    if (dot <= 0 || dot >= file_name.size() - 1)
        return {};
    return file_name.mid(dot).toLower();
}

const char *writer_format(const QString &suffix)
{
    if (suffix == u".png"_s)
        return "png";
    if (suffix == u".jpg"_s || suffix == u".jpeg"_s)
        return "jpeg";
    if (suffix == u".bmp"_s)
        return "bmp";
    if (suffix == u".tif"_s || suffix == u".tiff"_s)
        return "tiff";
    if (suffix == u".gif"_s)
        return "gif";
    return nullptr;
}

} // namespace

bool is_image_file(const QString &file_name)
{
    return IMAGE_EXTENSIONS.contains(lower_suffix(QFileInfo(file_name).fileName()));
}

QStringList list_images(const QString &folder)
{
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return {};
    std::vector<Lower> entries;
    const QFileInfoList infos = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &info : infos) {
        const QString name = info.fileName();
        const QString lower = name.toLower();
        if (!info.isFile() || lower == u"effect-test.png"_s || !IMAGE_EXTENSIONS.contains(lower_suffix(name)))
            continue;
        entries.push_back({lower, info.filePath()});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Lower &a, const Lower &b) { return code_point_less(a.name, b.name); });
    QStringList out;
    out.reserve(qsizetype(entries.size()));
    for (const Lower &e : entries)
        out.append(e.path);
    return out;
}

namespace {

// QImage's own resolution for new images: 72 dots per inch.
constexpr int DEFAULT_DOTS_PER_METER = 2835;

// The image with a resolution every writer can store. A damaged file can declare zero or a negative
// resolution, which an image read from it keeps; the TIFF writer then refuses the whole file over a
// value nobody uses.
QImage with_usable_resolution(const QImage &image)
{
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0)
        return image;
    QImage out = image;
    out.setDotsPerMeterX(DEFAULT_DOTS_PER_METER);
    out.setDotsPerMeterY(DEFAULT_DOTS_PER_METER);
    return out;
}

} // namespace

QImage read_first_frame(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image))
        throw Error(u"Could not read image %1: %2"_s.arg(QDir::toNativeSeparators(path), reader.errorString()));
    return image;
}

const char *require_writer_format(const QString &path)
{
    const QString suffix = lower_suffix(QFileInfo(path).fileName());
    const char *format = writer_format(suffix);
    if (!format)
        throw Error(u"No image encoder for the file type \"%1\": %2"_s.arg(suffix.isEmpty() ? u"(none)"_s : suffix,
                                                                           QDir::toNativeSeparators(path)));
    return format;
}

void write_image(const QImage &image, const QString &path)
{
    const char *format = require_writer_format(path);
    if (image.isNull())
        throw Error(u"Cannot write an empty image: %1"_s.arg(QDir::toNativeSeparators(path)));
    if (qstrcmp(format, "gif") == 0) {
        write_gif(image, path);
        return;
    }
    if (qstrcmp(format, "jpeg") == 0 && image.hasAlphaChannel())
        throw Error(u"Cannot write an image with transparency as JPEG: %1"_s.arg(QDir::toNativeSeparators(path)));
    QImageWriter writer(path, format);
    if (!writer.write(with_usable_resolution(image)))
        throw Error(u"Could not write image %1: %2"_s.arg(QDir::toNativeSeparators(path), writer.errorString()));
}

} // namespace quorrin
