/*
 * Checks the image folder listing, the reading and writing of single images, and the GIF encoder,
 * all against real files in temporary folders that each test makes for itself. Listing goes by
 * file name alone, while reading may fall back to the contents and writing picks its encoder from
 * the extension. The failure styles differ and are pinned here: listing returns an empty result,
 * read_image_by_extension returns a null image, and read_first_frame, require_writer_format and
 * write_image throw Error. Most write tests read the file back and compare, so encoder and decoder
 * are checked together.
 */
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/gif_writer.h"
#include "quorrin/engine/image/image_io.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::read_back;

// ---------------------------------------------------------------------------------------------------
// Listing.

TEST(ImageIo, ListImages)
{
    QTemporaryDir dir;
    // The files are left empty, which shows that listing never looks at the contents. The names
    // cover upper-case extensions, extensions that are not listed, a bare extension and no
    // extension at all.
    for (const QString &name : {u"b.png"_s, u"A.png"_s, u"c.JPG"_s, u"notes.txt"_s, u"EFFECT-TEST.png"_s, u"x.webp"_s,
                                u"y.avif"_s, u"z.Tiff"_s, u".png"_s, u"noext"_s}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A folder whose name ends like an image must not be listed.
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"d.png"_s));
    const QStringList listed = list_images(dir.path());
    QStringList names;
    for (const QString &p : listed)
        names << QFileInfo(p).fileName();
    // EFFECT-TEST.png is left out although its extension is a listed one, and .png is left out
    // because nothing stands before the dot.
    EXPECT_EQ(names, (QStringList{u"A.png"_s, u"b.png"_s, u"c.JPG"_s, u"z.Tiff"_s}));
    EXPECT_EQ(QFileInfo(listed.first()).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());

    EXPECT_TRUE(list_images(dir.filePath(u"missing"_s)).isEmpty());
    EXPECT_TRUE(list_images(QString()).isEmpty());

    // Pins the number of extensions, so adding or removing one has to be a deliberate change here
    // too.
    EXPECT_EQ(IMAGE_EXTENSIONS.size(), 7);
    EXPECT_TRUE(is_image_file(u"/a/b/photo.JPEG"_s));
    EXPECT_FALSE(is_image_file(u"photo.webp"_s));
    EXPECT_FALSE(is_image_file(u"png"_s));
}

TEST(ImageIo, ListImageFolderFindsTheCurrentImageByItsExactName)
{
    QTemporaryDir dir;
    for (const QString &name : {u"a.png"_s, u"b.png"_s, u"c.png"_s}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The name is compared with case, so B.png does not find b.png. Whatever is not found falls
    // back to index 0, the same value a match on the first image gives.
    const struct {
        QString current;
        int index;
    } cases[] = {{u"b.png"_s, 1}, {u"c.png"_s, 2}, {u"B.png"_s, 0}, {u"gone.png"_s, 0}, {QString(), 0}};
    for (const auto &c : cases) {
        const ImageFolder listing = list_image_folder(dir.path(), c.current);
        EXPECT_EQ(listing.images, list_images(dir.path())) << c.current.toStdString();
        EXPECT_EQ(listing.index, c.index) << c.current.toStdString();
    }
    // Index 0 is also returned for a folder that does not exist, so the index alone does not prove
    // that there is an image to show.
    EXPECT_EQ(list_image_folder(dir.filePath(u"missing"_s), u"a.png"_s).index, 0);
}

// ---------------------------------------------------------------------------------------------------
// Reading and writing.

TEST(ImageIo, WriterFormatComesFromTheExtension)
{
    struct Case {
        QString path;
        const char *format; // null: no encoder, quorrin::Error
    };
    // The extension is read without regard to case and mapped to an encoder name, so jpg and jpeg
    // share one encoder, as do tif and tiff. A leading dot does not start an extension, and a
    // trailing dot leaves an empty one.
    const std::vector<Case> cases = {
        {u"a.png"_s, "png"},   {u"/x/b.JPG"_s, "jpeg"}, {u"c.jpeg"_s, "jpeg"}, {u"d.Bmp"_s, "bmp"},
        {u"e.tif"_s, "tiff"},  {u"f.TIFF"_s, "tiff"},   {u"g.gif"_s, "gif"},   {u"h.webp"_s, nullptr},
        {u"noext"_s, nullptr}, {u".png"_s, nullptr},    {u"i."_s, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The text is compared, not the pointer, so the function may return any string with the
        // same characters.
        if (c.format)
            EXPECT_STREQ(require_writer_format(c.path), c.format);
        else
            EXPECT_THROW(require_writer_format(c.path), Error);
    }
}

TEST(ImageIo, WriteImageRefusesWhatItCannotWrite)
{
    QTemporaryDir dir;
    QImage opaque(3, 2, QImage::Format_RGB888);
    opaque.fill(qRgb(10, 20, 30));
    QImage translucent(3, 2, QImage::Format_ARGB32);
    translucent.fill(qRgba(10, 20, 30, 128));
    struct Case {
        const char *name;
        QImage image;
        QString file;
    };
    const std::vector<Case> cases = {
        {"no encoder for the extension", opaque, u"o.webp"_s},
        {"an empty image", QImage(), u"o.png"_s},
        {"transparency as JPEG", translucent, u"o.jpg"_s},
    };
    // Besides the exception, each refusal must leave no file behind, so a caller never finds an
    // empty or half-written image at the path.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.file);
        EXPECT_THROW(write_image(c.image, path), Error);
        EXPECT_FALSE(QFile::exists(path));
    }
    // Only JPEG refuses transparency.
    write_image(translucent, dir.filePath(u"t.png"_s));
    EXPECT_TRUE(read_back(dir.filePath(u"t.png"_s)).hasAlphaChannel());
    write_image(translucent, dir.filePath(u"t.gif"_s));
    // GIF pixels are either opaque or fully transparent, so an alpha of 128 cannot survive and
    // only the size is compared.
    EXPECT_EQ(read_back(dir.filePath(u"t.gif"_s)).size(), translucent.size());
}

TEST(ImageIo, ResolutionFromADamagedFileDoesNotStopTheWrite)
{
    // A BMP whose header declares a negative resolution decodes fine; writing it as TIFF once failed.
    QTemporaryDir dir;
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(qRgb(200, 100, 50));
    // One axis is negative and the other zero, so both kinds of meaningless resolution pass
    // through every encoder in the loop below.
    image.setDotsPerMeterX(-791621424);
    image.setDotsPerMeterY(0);
    for (const QString &file : {u"o.tif"_s, u"o.png"_s, u"o.bmp"_s, u"o.jpg"_s}) {
        SCOPED_TRACE(file.toStdString());
        write_image(image, dir.filePath(file));
        EXPECT_EQ(read_back(dir.filePath(file)).size(), image.size());
    }
}

TEST(ImageIo, ReadFirstFrameKeepsThePixelFormatAndNamesTheFileOnFailure)
{
    QTemporaryDir dir;
    // An eight-bit grey source shows whether reading widens the image. The format check below
    // would fail if the reader converted everything to 32 bits.
    QImage grey(2, 1, QImage::Format_Grayscale8);
    grey.setPixel(0, 0, qRgb(40, 40, 40));
    grey.setPixel(1, 0, qRgb(220, 220, 220));
    const QString path = dir.filePath(u"grey.png"_s);
    ASSERT_TRUE(grey.save(path));
    const QImage back = read_first_frame(path);
    EXPECT_EQ(back.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(back, grey);

    const QString missing = dir.filePath(u"missing.png"_s);
    try {
        read_first_frame(missing);
        // Reached only when nothing was thrown. FAIL returns from the test instead of throwing, so
        // the handler below does not catch it.
        FAIL() << "no error for a missing file";
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("missing.png"), std::string::npos) << e.what();
    }
}

TEST(ImageIo, ReadImageByExtensionFallsBackToTheContents)
{
    QTemporaryDir dir;
    QImage picture(3, 2, QImage::Format_ARGB32);
    picture.fill(qRgba(10, 200, 30, 128));
    // A real PNG, a JPEG named .png (a renamed download) and a name without extension.
    const QString png = dir.filePath(u"logo.png"_s);
    ASSERT_TRUE(picture.save(png, "PNG"));
    const QString misnamed = dir.filePath(u"photo.png"_s);
    // JPEG has no alpha channel, hence the conversion first. The explicit format argument is what
    // puts JPEG data under a .png name.
    ASSERT_TRUE(picture.convertToFormat(QImage::Format_RGB32).save(misnamed, "JPEG"));
    const QString bare = dir.filePath(u"overlay"_s);
    ASSERT_TRUE(picture.save(bare, "PNG"));
    EXPECT_EQ(read_image_by_extension(png).convertToFormat(QImage::Format_ARGB32), picture);
    // JPEG is lossy, so only the size can be compared here, while the two PNG files must match
    // pixel for pixel.
    EXPECT_EQ(read_image_by_extension(misnamed).size(), QSize(3, 2));
    EXPECT_EQ(read_image_by_extension(bare).convertToFormat(QImage::Format_ARGB32), picture);

    quorrin::test::write_file(dir.filePath(u"broken.png"_s), "not an image");
    // Damaged and missing files look the same to the caller: a null image and no exception.
    // Callers must test isNull before using the result.
    EXPECT_TRUE(read_image_by_extension(dir.filePath(u"broken.png"_s)).isNull());
    EXPECT_TRUE(read_image_by_extension(dir.filePath(u"missing.png"_s)).isNull());
}

// ---------------------------------------------------------------------------------------------------
// GIF encoder.

TEST(GifWriter, ExactColoursTransparencyAndReduction)
{
    QTemporaryDir dir;
    // Up to 256 colours come back exactly.
    QImage few(16, 16, QImage::Format_RGB32);
    // Red runs through all 256 levels, so every pixel has its own colour and the palette is filled
    // to its last entry.
    for (int i = 0; i < 256; ++i)
        few.setPixel(i % 16, i / 16, qRgb(i, (i * 3) % 256, 255 - i));
    const QString few_path = dir.filePath(u"few.gif"_s);
    write_gif(few, few_path);
    EXPECT_EQ(read_back(few_path).convertToFormat(QImage::Format_RGB32), few);

    // Transparent pixels become the transparent entry.
    QImage alpha(3, 1, QImage::Format_ARGB32);
    alpha.setPixel(0, 0, qRgba(255, 0, 0, 255));
    alpha.setPixel(1, 0, qRgba(0, 255, 0, 10));
    alpha.setPixel(2, 0, qRgba(0, 0, 255, 200));
    const QString alpha_path = dir.filePath(u"alpha.gif"_s);
    write_gif(alpha, alpha_path);
    const QImage alpha_back = read_back(alpha_path).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(alpha_back.pixel(0, 0), qRgba(255, 0, 0, 255));
    // Alpha becomes a yes-or-no decision: 10 turns transparent, while 200 turns fully opaque and
    // keeps its colour.
    EXPECT_EQ(qAlpha(alpha_back.pixel(1, 0)), 0);
    EXPECT_EQ(alpha_back.pixel(2, 0), qRgba(0, 0, 255, 255));

    // Many colours: a smooth two-axis gradient stays close after reduction to 256 entries.
    QImage many(256, 128, QImage::Format_RGB32);
    // Red gives x and green gives y, so all 256 * 128 = 32768 pixels differ in colour and the
    // palette has to be reduced.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            many.setPixel(x, y, qRgb(x, y * 2, (x + y) / 2));
    const QString many_path = dir.filePath(u"many.gif"_s);
    write_gif(many, many_path);
    const QImage many_back = read_back(many_path).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(many_back.size(), many.size());
    // Error diffusion trades per-pixel exactness for the right local average: compare 4x4 block means
    // (what the eye sees), and bound the error of single pixels.
    double block_error = 0;
    int worst_pixel = 0;
    for (int by = 0; by < 128; by += 4)
        for (int bx = 0; bx < 256; bx += 4)
            for (int c = 0; c < 3; ++c) {
                int sum_a = 0;
                int sum_b = 0;
                for (int y = by; y < by + 4; ++y)
                    for (int x = bx; x < bx + 4; ++x) {
                        // The shift selects one channel of the packed pixel: c = 0 is blue, 1 is
                        // green and 2 is red.
                        const int va = (many.pixel(x, y) >> (8 * c)) & 0xff;
                        const int vb = (many_back.pixel(x, y) >> (8 * c)) & 0xff;
                        sum_a += va;
                        sum_b += vb;
                        worst_pixel = std::max(worst_pixel, std::abs(va - vb));
                    }
                // The sums are signed until here, so errors of opposite sign within a block cancel
                // out. Dividing by 16 pixels gives the difference of the block means.
                block_error += std::abs(sum_a - sum_b) / 16.0;
            }
    // There are 256 / 4 = 64 blocks across and 128 / 4 = 32 down, each counted for three channels.
    block_error /= (64.0 * 32 * 3);
    EXPECT_LT(block_error, 1.0);
    EXPECT_LE(worst_pixel, 24);
    EXPECT_LE(adaptive_palette(many.convertToFormat(QImage::Format_ARGB32), 256).size(), 256u);
}

TEST(GifWriter, AlphaBytesOfAnOpaqueFormatAreNotTransparency)
{
    // A damaged GIF decodes into RGB32 pixels whose unused alpha byte is 0; they are opaque black, in
    // the exact path (few colours) and in the dithered path (many colours) alike.
    QTemporaryDir dir;
    // The width chooses the path. Four pixels give white, red and black, which fit the palette.
    // With 300, the upper row alone has 256 colours and black makes 257, one more than a GIF
    // palette can hold.
    for (const int width : {4, 300}) {
        QImage image(width, 2, QImage::Format_RGB32);
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, 0, width == 4 ? (x % 2 ? qRgb(255, 0, 0) : qRgb(255, 255, 255)) : qRgb(x % 256, 90, 200));
            // Written straight into the scan line because setPixel on an RGB32 image would store
            // an alpha byte of 255 and lose the case under test.
            reinterpret_cast<QRgb *>(image.scanLine(1))[x] = 0x00000000u; // black, alpha byte 0
        }
        const QString path = dir.filePath(u"damaged%1.gif"_s.arg(width));
        write_gif(image, path);
        // Read back with an alpha channel, since in RGB32 a wrongly transparent pixel could not be
        // told from an opaque one.
        const QImage back = read_back(path).convertToFormat(QImage::Format_ARGB32);
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = back.pixel(x, 1);
            ASSERT_EQ(qAlpha(pixel), 255) << "width " << width << " x " << x;
            // Exact with few colours; error diffusion from the row above may nudge it with many.
            const int tolerance = width == 4 ? 0 : 48;
            ASSERT_LE(std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)}), tolerance)
                << "width " << width << " x " << x;
        }
    }
}
