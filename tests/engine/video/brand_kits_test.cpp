/*
 * Checks brand kit creation and the preview picture against real files in a temporary folder.
 * Small solid-colour PNGs stand for logos and watermarks, so a copied file can be told apart by
 * its bytes and a drawn one by single pixels. Creation runs several times on one overlays folder:
 * the first run fills it, and the second depends on those files being there to make the replace
 * question come up.
 */
#include "quorrin/engine/video/brand_kits.h"

#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// Makes the parent folders first because QImage::save does not create them. The image format
// follows from the suffix, and the path is returned so that a call can stand where a path is
// needed.
QString png(const QString &path, QColor color, QSize size = {40, 20})
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).path());
    image.save(path);
    return path;
}

} // namespace

TEST(BrandKits, SafeBrandName)
{
    // Dashes and underscores are trimmed at the ends but kept inside, so "--_a-b_c_--" gives
    // "a-b_c". Spaces and punctuation go wherever they stand, letters outside ASCII stay, and a
    // name with nothing usable becomes empty.
    const struct {
        const char *in, *out;
    } cases[] = {{"  My Brand!  ", "MyBrand"},
                 {"--_a-b_c_--", "a-b_c"},
                 {"!!! ...", ""},
                 {"Caf\u00e9 \u4e1c\u4eac", "Caf\u00e9\u4e1c\u4eac"},
                 {"x/y\\z", "xyz"}};
    for (const auto &c : cases)
        EXPECT_EQ(safe_brand_name(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(BrandKits, ValidPngPaths)
{
    QTemporaryDir dir;
    // Both files hold just "x", so the accepted one shows that the check goes by name and
    // existence and does not decode the picture.
    for (const char *name : {"notes.txt", "zelmark.png"})
        write_file(dir.filePath(QString::fromLatin1(name)), "x");
    EXPECT_TRUE(is_valid_png_path(dir.filePath(u"zelmark.png"_s)));
    EXPECT_FALSE(is_valid_png_path(dir.filePath(u"notes.txt"_s)));
    EXPECT_FALSE(is_valid_png_path(dir.filePath(u"absent.png"_s)));
}

TEST(BrandKits, CreationAsksBeforeReplacing)
{
    QTemporaryDir dir;
    const QString overlays = dir.filePath(u"overlays"_s);
    const QString logo = png(dir.filePath(u"in/logo.PNG"_s), Qt::red);
    const QString mark = png(dir.filePath(u"in/mark.png"_s), Qt::blue);
    QStringList asked;
    // Builds a replace callback that notes each name asked about and uses up one prepared answer
    // per call. The lambda is mutable because it erases from its own copy of the answers. An empty
    // list suits only runs that must not ask, since front() needs an element.
    const auto answer = [&](std::vector<bool> answers) {
        return [&asked, answers](const QString &name) mutable {
            asked << name;
            const bool yes = answers.front();
            answers.erase(answers.begin());
            return yes;
        };
    };

    const BrandCreation first = create_brand_kit(u" My Brand "_s, logo, mark, overlays, answer({}));
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.brand, u"MyBrand"_s);
    EXPECT_EQ(first.log, (QStringList{u"Imported logo: MyBrand_overlogo.png"_s,
                                      u"Imported watermark: MyBrand_watermark.png"_s, u"Brand created: MyBrand"_s}));
    // Equal bytes and an equal modification time mean the picture is copied, not encoded again.
    // The target suffix is lower case although the source is logo.PNG.
    EXPECT_EQ(read_file(QDir(overlays).filePath(u"MyBrand_overlogo.png"_s)), read_file(logo));
    EXPECT_EQ(QFileInfo(QDir(overlays).filePath(u"MyBrand_overlogo.png"_s)).lastModified(),
              QFileInfo(logo).lastModified());
    EXPECT_TRUE(asked.isEmpty());

    // Again, with new pictures: No for the logo, Yes for the watermark.
    const QString logo2 = png(dir.filePath(u"in/logo2.png"_s), Qt::green);
    const QString mark2 = png(dir.filePath(u"in/mark2.png"_s), Qt::yellow);
    // The logo is asked about first, so false goes to it and true to the watermark. One refusal
    // skips that file alone, and the brand still counts as created.
    const BrandCreation second = create_brand_kit(u"MyBrand"_s, logo2, mark2, overlays, answer({false, true}));
    EXPECT_EQ(asked, (QStringList{u"MyBrand_overlogo.png"_s, u"MyBrand_watermark.png"_s}));
    EXPECT_TRUE(second.created);
    EXPECT_EQ(second.log, (QStringList{u"Skipped existing MyBrand_overlogo.png."_s,
                                       u"Imported watermark: MyBrand_watermark.png"_s, u"Brand created: MyBrand"_s}));
    EXPECT_EQ(read_file(QDir(overlays).filePath(u"MyBrand_overlogo.png"_s)), read_file(logo));
    EXPECT_EQ(read_file(QDir(overlays).filePath(u"MyBrand_watermark.png"_s)), read_file(mark2));

    // "?!" cleans down to an empty name, which is refused with a message even though both pictures
    // exist.
    const BrandCreation unnamed = create_brand_kit(u"?!"_s, logo, mark, overlays, answer({}));
    EXPECT_FALSE(unnamed.created);
    EXPECT_EQ(unnamed.log, QStringList{u"Enter a brand name first."_s});
    // With a valid name but no usable picture, creation fails without logging anything.
    const BrandCreation nothing =
        create_brand_kit(u"Other"_s, dir.filePath(u"absent.png"_s), QString(), overlays, answer({}));
    EXPECT_FALSE(nothing.created);
    EXPECT_TRUE(nothing.log.isEmpty());
}

TEST(BrandKits, PreviewPlacesLogoAndWatermark)
{
    QTemporaryDir dir;
    // 1000 x 100 logo fits 450 x 45; 200 x 200 watermark fits 40 x 40.
    const QString logo = png(dir.filePath(u"logo.png"_s), Qt::red, {1000, 100});
    // The logo shrinks by 0.45 and is centred: x starts at (600 - 450) / 2 = 75, y at (400 - 45) /
    // 2 = 177.5, drawn from 177. The watermark shrinks by 0.2 and starts at 600 - 10 - 40 = 550
    // and 400 - 10 - 40 = 350.
    const QString mark = png(dir.filePath(u"mark.png"_s), Qt::blue, {200, 200});
    const QImage picture = render_brand_preview(logo, mark);
    ASSERT_EQ(picture.size(), QSize(600, 400));
    // The outermost pixels have a border colour, while (5, 5) already shows the background, so the
    // border is at most five pixels wide there.
    EXPECT_EQ(picture.pixelColor(5, 5), QColor(u"#07101e"_s));
    EXPECT_EQ(picture.pixelColor(0, 200), QColor(u"#12305d"_s));
    EXPECT_EQ(picture.pixelColor(599, 399), QColor(u"#12305d"_s));
    // Logo: x 75..524, y 177..221.
    EXPECT_EQ(picture.pixelColor(300, 200), QColor(Qt::red));
    EXPECT_EQ(picture.pixelColor(76, 200), QColor(Qt::red));
    EXPECT_EQ(picture.pixelColor(300, 170), QColor(u"#07101e"_s));
    // Watermark: bottom-right corner 10 px in, x 550..589, y 350..389.
    EXPECT_EQ(picture.pixelColor(570, 370), QColor(Qt::blue));
    EXPECT_EQ(picture.pixelColor(589, 389), QColor(Qt::blue));
    // This pixel lies in the gap between the watermark, which ends at 589, and the border.
    EXPECT_EQ(picture.pixelColor(592, 392), QColor(u"#07101e"_s));
    EXPECT_EQ(picture.pixelColor(548, 370), QColor(u"#07101e"_s));

    // An empty path and a file that does not exist still give a picture, with plain background
    // where the logo would be.
    const QImage empty = render_brand_preview(QString(), dir.filePath(u"unreadable.png"_s));
    EXPECT_EQ(empty.pixelColor(300, 200), QColor(u"#07101e"_s));
}
