#include "quorrin/engine/image/image_io.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/gif_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdint>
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
    if (!writer.write(image))
        throw Error(u"Could not write image %1: %2"_s.arg(QDir::toNativeSeparators(path), writer.errorString()));
}

namespace {

constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

// The CRC-32 of PNG chunks (the zlib polynomial, reflected).
std::uint32_t png_crc(const QByteArray &bytes)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ std::uint8_t(byte)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void append_u32(QByteArray &out, std::uint32_t value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

void append_chunk(QByteArray &out, const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type, 4) + data;
    append_u32(out, std::uint32_t(data.size()));
    out.append(typed);
    append_u32(out, png_crc(typed));
}

} // namespace

bool is_grey_alpha_png(const QString &path)
{
    // Signature, then the IHDR chunk: length, "IHDR", width, height, bit depth, colour type.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(26);
    return head.size() == 26 && head.startsWith(QByteArray(PNG_SIGNATURE, 8)) && head.mid(12, 4) == "IHDR" &&
           head[25] == 4;
}

void write_grey_alpha_png(const QImage &image, const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    if (image.isNull())
        throw Error(u"Cannot write an empty image: %1"_s.arg(shown));
    const bool wide = image.format() == QImage::Format_RGBA64 ||
                      image.format() == QImage::Format_RGBA64_Premultiplied ||
                      image.format() == QImage::Format_RGBX64 || image.format() == QImage::Format_Grayscale16;
    const QImage pixels = image.convertToFormat(wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);

    // Every row starts with filter type 0 (none); the samples follow, big-endian for 16 bits.
    QByteArray rows;
    rows.reserve(qsizetype(pixels.height()) * (1 + qsizetype(pixels.width()) * (wide ? 4 : 2)));
    for (int y = 0; y < pixels.height(); ++y) {
        rows.append('\0');
        if (wide) {
            const auto *line = reinterpret_cast<const QRgba64 *>(pixels.constScanLine(y));
            for (int x = 0; x < pixels.width(); ++x) {
                char sample[2];
                qToBigEndian(line[x].red(), sample);
                rows.append(sample, 2);
                qToBigEndian(line[x].alpha(), sample);
                rows.append(sample, 2);
            }
        } else {
            const uchar *line = pixels.constScanLine(y);
            for (int x = 0; x < pixels.width(); ++x) {
                rows.append(char(line[4 * x]));     // red
                rows.append(char(line[4 * x + 3])); // alpha
            }
        }
    }

    QByteArray header;
    append_u32(header, std::uint32_t(pixels.width()));
    append_u32(header, std::uint32_t(pixels.height()));
    header.append(char(wide ? 16 : 8)); // bit depth
    header.append(char(4));             // colour type: grey with alpha
    header.append(3, '\0');             // deflate compression, adaptive filtering, no interlace
    QByteArray png(PNG_SIGNATURE, 8);
    append_chunk(png, "IHDR", header);
    // qCompress gives a zlib stream behind a four-byte length of its own, which PNG does not have.
    append_chunk(png, "IDAT", qCompress(rows).mid(4));
    append_chunk(png, "IEND", {});

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
        throw Error(u"Could not write image %1: %2"_s.arg(shown, file.errorString()));
}

} // namespace quorrin
