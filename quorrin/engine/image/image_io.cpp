#include "quorrin/engine/image/image_io.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/gif_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QSysInfo>
#include <QtEndian>

#include <png.h>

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

QString lower_suffix(const QString &file_name)
{
    // The extension is the part from the last dot, provided the dot neither starts nor ends the name.
    const qsizetype dot = file_name.lastIndexOf(u'.');
    // No dot at all gives -1, which the first test also covers. "a.b.PNG" yields ".png"; ".png"
    // and "a." yield nothing.
    if (dot <= 0 || dot >= file_name.size() - 1)
        return {};
    return file_name.mid(dot).toLower();
}

// The suffix must already be lower case with its dot. These suffixes match IMAGE_EXTENSIONS; one
// added only there would be listed as an image but refused by write_image. The result is a string
// literal, so nobody frees it.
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

bool code_point_less(const QString &a, const QString &b)
{
    // Comparing UTF-16 units would put U+1F600, stored as D83D DE00, before U+FF01; whole code
    // points put it after.
    const QList<uint> ua = a.toUcs4();
    const QList<uint> ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

bool is_image_file(const QString &file_name)
{
    // fileName drops the folders first, so a dot in a folder name is not taken for an extension.
    return IMAGE_EXTENSIONS.contains(lower_suffix(QFileInfo(file_name).fileName()));
}

QStringList list_images(const QString &folder)
{
    const QDir dir(folder);
    // QDir treats an empty path as the current directory, so it has to be ruled out separately.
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
    // Names such as "A.png" and "a.png" have equal keys and stay in the order the directory gave
    // them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Lower &a, const Lower &b) { return code_point_less(a.name, b.name); });
    QStringList out;
    out.reserve(qsizetype(entries.size()));
    for (const Lower &e : entries)
        out.append(e.path);
    return out;
}

ImageFolder list_image_folder(const QString &folder, const QString &current_name)
{
    ImageFolder listing{.images = list_images(folder), .index = 0};
    for (int i = 0; i < listing.images.size(); ++i) {
        // The match is exact, including case, although the sort ignores case.
        if (QFileInfo(listing.images[i]).fileName() == current_name) {
            listing.index = i;
            break;
        }
    }
    return listing;
}

namespace {

// QImage's own resolution for new images: 72 dots per inch.
constexpr int DEFAULT_DOTS_PER_METER = 2835;

// The image with a resolution every writer can store. A damaged file can declare zero or a negative
// resolution, which an image read from it keeps; the TIFF writer then refuses the whole file over a
// value nobody uses.
QImage with_usable_resolution(const QImage &image)
{
    // One bad axis replaces both: 0 by 3780 becomes 2835 by 2835.
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0)
        return image;
    QImage out = image;
    out.setDotsPerMeterX(DEFAULT_DOTS_PER_METER);
    out.setDotsPerMeterY(DEFAULT_DOTS_PER_METER);
    return out;
}

// A PNG file decoded by libpng itself into ARGB32. Qt's reader, even told the format, first builds
// its table of image plugins (reading every plugin file's description) under a process-wide lock,
// which a picture read on another thread at the same moment holds.
QImage decode_png(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.constData(), size_t(bytes.size())))
        return {};
    // QImage::Format_ARGB32 holds 0xAARRGGBB words: B, G, R, A in memory on little-endian machines.
    png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
    if (image.isNull() ||
        !png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr)) {
        png_image_free(&png);
        return {};
    }
    return image;
}

} // namespace

QImage read_image_by_extension(const QString &path)
{
    const QString suffix = lower_suffix(QFileInfo(path).fileName());
    if (suffix == u".png"_s) {
        if (QImage image = decode_png(path); !image.isNull())
            return image;
    } else if (!suffix.isEmpty()) {
        QImageReader named(path, suffix.mid(1).toLatin1());
        named.setAutoDetectImageFormat(false);
        if (QImage image = named.read(); !image.isNull())
            return image;
    }
    return QImageReader(path).read();
}

QImage read_first_frame(const QString &path)
{
    QImageReader reader(path);
    // Pixels come as stored; an orientation noted in the file's metadata is not applied.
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
    // Checked first, so an unknown extension is reported even when the image is null as well.
    const char *format = require_writer_format(path);
    if (image.isNull())
        throw Error(u"Cannot write an empty image: %1"_s.arg(QDir::toNativeSeparators(path)));
    if (qstrcmp(format, "gif") == 0) {
        write_gif(image, path);
        return;
    }
    // This looks at the pixel format, not the pixels: a fully opaque ARGB32 image is refused too.
    if (qstrcmp(format, "jpeg") == 0 && image.hasAlphaChannel())
        throw Error(u"Cannot write an image with transparency as JPEG: %1"_s.arg(QDir::toNativeSeparators(path)));
    QImageWriter writer(path, format);
    if (!writer.write(with_usable_resolution(image)))
        throw Error(u"Could not write image %1: %2"_s.arg(QDir::toNativeSeparators(path), writer.errorString()));
}

namespace {

// Eight bytes plus the terminating zero, so comparisons must pass the length 8.
constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

void append_png_bytes(png_structp png, png_bytep data, size_t size)
{
    // libpng calls this repeatedly with successive pieces of the file; the io pointer is the array
    // given to png_set_write_fn.
    static_cast<QByteArray *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), qsizetype(size));
}

// libpng reports errors by a long jump back to the caller; nothing is printed.
[[noreturn]] void png_failed(png_structp png, png_const_charp)
{
    // Lands at the setjmp in encode_grey_alpha_png. libpng requires that an error handler never
    // returns.
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Encodes rows of grey + alpha samples (big-endian when depth is 16) into out. Only plain data lives
// in this frame, so the long jump of an error skips no destructor.
bool encode_grey_alpha_png(QByteArray *out, png_uint_32 width, png_uint_32 height, int depth, png_bytepp rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Zero on the direct call, non-zero when png_failed jumps back. png and info are not changed
    // after this point, so both are still valid for the cleanup; out may then hold part of a file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_png_bytes, nullptr);
    png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool is_grey_alpha_png(const QString &path)
{
    // Signature, then the IHDR chunk: length, "IHDR", width, height, bit depth, colour type.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // 8 signature bytes, 4 length, 4 type, 4 width, 4 height, 1 depth and 1 colour type make 26,
    // which puts "IHDR" at offset 12 and the colour type at 25.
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
    // Both targets hold unpremultiplied colour, as PNG requires, and RGBA8888 has the same byte
    // order on every machine.
    const QImage pixels = image.convertToFormat(wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);

    // Grey from the red channel, then alpha; 16-bit samples big-endian as PNG stores them.
    const int sample_bytes = wide ? 2 : 1;
    // Rows are packed without padding: 100 pixels take 200 bytes at 8 bits and 400 at 16.
    const qsizetype row_bytes = qsizetype(pixels.width()) * 2 * sample_bytes;
    QByteArray samples(row_bytes * pixels.height(), Qt::Uninitialized);
    std::vector<png_bytep> rows(std::size_t(pixels.height()));
    for (int y = 0; y < pixels.height(); ++y) {
        auto *row = reinterpret_cast<uchar *>(samples.data() + row_bytes * y);
        // These pointers lead into samples, which must not be resized or reassigned until encoding
        // is done.
        rows[std::size_t(y)] = row;
        if (wide) {
            const auto *line = reinterpret_cast<const QRgba64 *>(pixels.constScanLine(y));
            for (int x = 0; x < pixels.width(); ++x) {
                // Each pixel takes four bytes, grey at 4x and alpha at 4x + 2; a red of 0x1234 is
                // stored as 12 34.
                qToBigEndian(line[x].red(), row + 4 * x);
                qToBigEndian(line[x].alpha(), row + 4 * x + 2);
            }
        } else {
            const uchar *line = pixels.constScanLine(y);
            for (int x = 0; x < pixels.width(); ++x) {
                row[2 * x] = line[4 * x];         // red
                row[2 * x + 1] = line[4 * x + 3]; // alpha
            }
        }
    }
    QByteArray png;
    if (!encode_grey_alpha_png(&png, png_uint_32(pixels.width()), png_uint_32(pixels.height()), wide ? 16 : 8,
                               rows.data()))
        throw Error(u"Could not encode image %1"_s.arg(shown));

    // QSaveFile writes to a temporary file and commit renames it over path, so a failure before
    // then leaves the old file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
        throw Error(u"Could not write image %1: %2"_s.arg(shown, file.errorString()));
}

} // namespace quorrin
