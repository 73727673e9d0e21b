// The brand overlay folder: which kits it lists, which files a kit uses, and overlay sizes.

#include "quorrin/engine/video/brand_overlays.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "support/temp_install.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace quorrin;
using namespace quorrin::brand;
using namespace Qt::StringLiterals;

namespace {

// The content is no real image, which is enough here because listing and look-up go by file name.
// Names are relative to the temporary folder.
void touch(const QTemporaryDir &dir, const QStringList &names)
{
    for (const QString &name : names)
        test::write_file(dir.filePath(name), "png");
}

} // namespace

TEST(BrandOverlays, NamesAreSortedByCharacterCodeWithZelmarkAlwaysPresent)
{
    QTemporaryDir dir;
    // An empty folder and a missing one give the same answer, so callers need not create the
    // folder before listing.
    EXPECT_EQ(brand_names(dir.path()), QStringList{u"zelmark"_s});
    EXPECT_EQ(brand_names(dir.filePath(u"missing"_s)), QStringList{u"zelmark"_s});

    touch(dir, {u"acme_overlogo.png"_s, u"acme_watermark.png"_s, u"Beta_watermark.png"_s});
    // Order is by character code, so "Beta" (B is 66) comes before "acme" (a is 97). The two acme
    // files make one entry.
    EXPECT_EQ(brand_names(dir.path()), (QStringList{u"Beta"_s, u"acme"_s, u"zelmark"_s}));

    // The built-in logo, generic files, other names, folders and a nameless kit add nothing; a kit
    // named like the built-in brand appears once.
    touch(dir, {u"zelmark.png"_s, u"overlogo.png"_s, u"watermark.png"_s, u"notes.txt"_s, u"_overlogo.png"_s,
                u"zelmark_watermark.png"_s, u"acme_overlogo.PNG"_s});
    // A folder whose name ends like a logo file must not become a kit called "folder".
    QDir(dir.path()).mkdir(u"folder_overlogo.png"_s);
    // Only the ending is cut off, so "_x_watermark.png" gives the kit "_x", whereas
    // "_overlogo.png" above leaves no name and is dropped. By code, 9 is 57, B is 66, _ is 95 and
    // a is 97, which gives the order expected below.
    touch(dir, {u"9-kit_overlogo.png"_s, u"_x_watermark.png"_s});
    EXPECT_EQ(brand_names(dir.path()), (QStringList{u"9-kit"_s, u"Beta"_s, u"_x"_s, u"acme"_s, u"zelmark"_s}));
}

// Encode Brand's look-up falls back to the generic files; the Settings tab's preview (OwnOnly)
// shows only what the kit holds.
TEST(BrandOverlays, KitFilesWithOrWithoutTheGenericOnes)
{
    // Expected files are bare names, and an empty optional means that no file may be found. The
    // look-up mode stands last with a default, so rows that use the generic fallback can leave it
    // out.
    struct Case {
        const char *name;
        QStringList files;
        QString brand;
        std::optional<QString> logo;
        std::optional<QString> watermark;
        KitFiles which = KitFiles::WithGenericFallback;
    };
    const std::optional<QString> none;
    // Logo and watermark are resolved separately, so one may be the kit's own while the other is
    // generic. The built-in brand takes neither the generic files nor zelmark_overlogo.png or
    // zelmark_watermark.png. The row with Acme_overlogo.png expects nothing for "acme", because
    // the brand name must match in case too.
    const Case cases[] = {
        {"zelmark uses its logo and never a watermark",
         {u"zelmark.png"_s, u"watermark.png"_s, u"zelmark_watermark.png"_s, u"zelmark_overlogo.png"_s},
         u"zelmark"_s,
         u"zelmark.png"_s,
         none},
        {"zelmark without its file has neither", {u"overlogo.png"_s, u"watermark.png"_s}, u"zelmark"_s, none, none},
        {"own files first",
         {u"acme_overlogo.png"_s, u"acme_watermark.png"_s, u"overlogo.png"_s, u"watermark.png"_s},
         u"acme"_s,
         u"acme_overlogo.png"_s,
         u"acme_watermark.png"_s},
        {"generic logo, own watermark",
         {u"acme_watermark.png"_s, u"overlogo.png"_s},
         u"acme"_s,
         u"overlogo.png"_s,
         u"acme_watermark.png"_s},
        {"own logo, generic watermark",
         {u"acme_overlogo.png"_s, u"watermark.png"_s},
         u"acme"_s,
         u"acme_overlogo.png"_s,
         u"watermark.png"_s},
        {"nothing at all", {u"Acme_overlogo.png"_s}, u"acme"_s, none, none},
        {"own only: the generic files are not the kit's",
         {u"acme_watermark.png"_s, u"overlogo.png"_s, u"watermark.png"_s},
         u"acme"_s,
         none,
         u"acme_watermark.png"_s,
         KitFiles::OwnOnly},
        {"own only: a whole kit",
         {u"acme_overlogo.png"_s, u"acme_watermark.png"_s, u"overlogo.png"_s},
         u"acme"_s,
         u"acme_overlogo.png"_s,
         u"acme_watermark.png"_s,
         KitFiles::OwnOnly},
        {"own only: zelmark as ever",
         {u"zelmark.png"_s, u"watermark.png"_s},
         u"zelmark"_s,
         u"zelmark.png"_s,
         none,
         KitFiles::OwnOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps one row's files from satisfying the next row's look-up.
        QTemporaryDir dir;
        touch(dir, c.files);
        // Turns a row's bare name into the full path that brand_files returns and passes an empty
        // optional through unchanged.
        const auto full = [&](const std::optional<QString> &name) -> std::optional<QString> {
            return name ? std::optional(dir.filePath(*name)) : std::nullopt;
        };
        EXPECT_EQ(brand_files(dir.path(), c.brand, c.which), (BrandFiles{full(c.logo), full(c.watermark)}));
    }

    // first_existing keeps the order given and skips folders.
    QTemporaryDir dir;
    touch(dir, {u"b.png"_s, u"c.png"_s});
    QDir(dir.path()).mkdir(u"a.png"_s);
    // The folder a.png is passed over, and c.png wins over b.png because it comes earlier in the
    // list, not because of its name.
    EXPECT_EQ(first_existing(dir.path(), {u"a.png"_s, u"c.png"_s, u"b.png"_s}), dir.filePath(u"c.png"_s));
    EXPECT_EQ(first_existing(dir.path(), {u"a.png"_s, u"d.png"_s}), std::nullopt);
}

TEST(BrandOverlays, ImageSizeOrTheReadersFailure)
{
    QTemporaryDir dir;
    const QString logo = dir.filePath(u"logo.png"_s);
    // Width and height differ, so swapping them would fail the size check.
    QImage image(120, 45, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(logo));
    EXPECT_EQ(overlay_image_size(logo), QSize(120, 45));

    // Covers two kinds of failure: text.png exists but holds no image, while missing.png is never
    // written.
    for (const QString &bad : {dir.filePath(u"text.png"_s), dir.filePath(u"missing.png"_s)}) {
        if (bad.endsWith(u"text.png"_s))
            test::write_file(bad, "not an image");
        // Caught by hand because the message matters: it must name the file with native
        // separators, then a colon. The reason after the colon is left open. ADD_FAILURE is
        // reached when nothing is thrown, and it lets the loop go on to the next path.
        try {
            overlay_image_size(bad);
            ADD_FAILURE() << "no failure for " << u8(bad);
        } catch (const Error &e) {
            EXPECT_TRUE(e.message().startsWith(u"Could not read "_s + QDir::toNativeSeparators(bad) + u": "_s))
                << u8(e.message());
        }
    }
}
