/*
 * Runs the image_effect and cropper commands on small generated pictures and compares the files
 * they write, pixel by pixel where that is possible. The fixture saves one input picture per test;
 * a test then runs a command, either from command-line text or with JSON parameters, and reads the
 * output back from disk. Effect results are compared with apply_effects_to_image on the same
 * picture, crops with QImage::copy or with single pixels. Failing commands must also leave no
 * output file or folder behind where a test checks for one.
 */
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_effects.h"
#include "quorrin/engine/image/image_io.h"

#include "support/temp_install.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::native;
using quorrin::test::read_back;

namespace {

// Runs a command the way the command line delivers it: every value as text.
CommandResult run_cli(SettingsStore &store, std::vector<std::string> argv)
{
    // The parser expects a full argument list, so the program name goes in front of the section
    // and action.
    argv.insert(argv.begin(), "Quorrin-App");
    const std::optional<ParsedCommand> cmd = parse_cli_args(argv);
    EXPECT_TRUE(cmd.has_value());
    return execute_command(store, cmd->section, cmd->action, cmd->parameters);
}

// A 4x3 picture whose pixels all differ.
QImage card()
{
    QImage image(4, 3, QImage::Format_RGB888);
    // Red depends on the column alone and green on the row alone, so a shifted or mirrored crop
    // cannot match by chance. The largest values are at (3, 2): red 170, green 150 and blue 80,
    // all within a byte.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            image.setPixel(x, y, qRgb(20 + x * 50, 30 + y * 60, 10 + x * 10 + y * 20));
    return image;
}

// Supplies a saved copy of card() as the input of each test, together with a store for the
// commands.
class ImageCommands : public testing::Test {
protected:
    // Must stay the first member: input is initialised from its path, and members are initialised
    // in the order of declaration.
    test::TempInstall install;
    SettingsStore store;
    QString input = install.path(u"in/photo.png"_s);

    void SetUp() override
    {
        // QImage::save does not create folders, so "in" has to be there first. Other folders used
        // by the tests are left out on purpose, as some tests check whether a command creates
        // them.
        QDir().mkpath(install.path(u"in"_s));
        ASSERT_TRUE(card().save(input));
    }
};

} // namespace

TEST_F(ImageCommands, ApplyWritesTheEffectOutputAndCreatesItsFolder)
{
    // Two folder levels are missing here, and the command has to create both.
    const QString output = install.path(u"out/deeper/photo.png"_s);
    // "-10" must be taken as the value of --brightness although it starts with a dash. The red
    // value " 12.7 " loses its spaces and its fraction and counts as 12.
    const CommandResult r = run_cli(store, {"image_effect", "apply", "--input_path", u8(input), "--output_path",
                                            u8(output), "--brightness", "-10", "--red", " 12.7 "});
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.section, "image_effect");
    EXPECT_EQ(r.action, "apply");
    EXPECT_EQ(r.message, "Image effect output: " + native(output));
    EXPECT_EQ(r.output_files, std::vector<std::string>{native(output)});
    // A PNG may be read back in another pixel format, so it is converted before the exact
    // comparison; PNG itself loses nothing.
    EXPECT_EQ(read_back(output).convertToFormat(QImage::Format_RGB888),
              apply_effects_to_image(card(), {.brightness = -10, .red = 12}));
}

TEST_F(ImageCommands, ApplyDecimalParameters)
{
    const QString output = install.path(u"out.png"_s);
    struct Case {
        const char *name;
        ordered_json value;
        bool ok;
        double brightness;
    };
    // Each value is paired with the brightness it must act like. The text "-55" has to give the
    // same picture as -10, while the JSON number -7.5 keeps its fraction, unlike red.
    const std::vector<Case> cases = {
        {"absent counts as 0", nullptr, true, 0},
        {"empty text counts as 0", "", true, 0},
        {"zero", "0", true, 0},
        {"JSON true counts as 1", true, true, 1},
        {"JSON number", -7.5, true, -7.5},
        {"out of range is clamped", "-55", true, -10},
        {"not a number", "dark", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one output path, so a file from the previous case would otherwise hide a
        // missing write or break the check that a failure writes nothing.
        QFile::remove(output);
        ordered_json params = {{"input_path", u8(input)}, {"output_path", u8(output)}};
        // null marks the absent case, so the key is left out instead of being sent as a JSON null.
        if (!c.value.is_null())
            params["brightness"] = c.value;
        const CommandResult r = execute_command(store, "image_effect", "apply", params);
        ASSERT_EQ(r.success, c.ok) << r.message;
        if (!c.ok) {
            // The message has to name the parameter at fault, and the bad value must be noticed
            // before anything is written.
            EXPECT_NE(r.message.find("brightness"), std::string::npos) << r.message;
            EXPECT_FALSE(QFile::exists(output));
            continue;
        }
        EXPECT_EQ(read_back(output).convertToFormat(QImage::Format_RGB888),
                  apply_effects_to_image(card(), {.brightness = c.brightness}));
    }
}

TEST_F(ImageCommands, ApplyWithoutStrengthsConvertsToRgbInTheOutputFormat)
{
    QImage rgba(2, 2, QImage::Format_ARGB32);
    // Fully transparent, but with a colour of its own. The output must show 9, 8, 7, which proves
    // that alpha is dropped; blending onto a background would give the background colour.
    rgba.fill(qRgba(9, 8, 7, 0));
    const QString alpha = install.path(u"in/alpha.png"_s);
    ASSERT_TRUE(rgba.save(alpha));
    // The source is a PNG, so the .bmp ending makes the command write another format than it read.
    const QString output = install.path(u"out/alpha.bmp"_s);
    const CommandResult r =
        execute_command(store, "image_effect", "apply", {{"input_path", u8(alpha)}, {"output_path", u8(output)}});
    ASSERT_TRUE(r.success) << r.message;
    const QImage back = read_back(output);
    EXPECT_FALSE(back.hasAlphaChannel());
    EXPECT_EQ(back.pixel(1, 1), qRgb(9, 8, 7));
}

TEST_F(ImageCommands, MissingInputFailsForBothCommands)
{
    const QString missing = install.path(u"in/none.png"_s);
    const QString output = install.path(u"o/x.png"_s);
    const CommandResult a =
        execute_command(store, "image_effect", "apply", {{"input_path", u8(missing)}, {"output_path", u8(output)}});
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.message, "Input file not found: " + native(missing));
    // Here the input is a folder that does exist, and it is reported in the same way as a missing
    // file.
    const CommandResult b = execute_command(store, "cropper", "crop",
                                            {{"input_path", u8(install.path(u"in"_s))},
                                             {"output_path", u8(output)},
                                             {"x", "0"},
                                             {"y", "0"},
                                             {"width", "1"},
                                             {"height", "1"}});
    EXPECT_FALSE(b.success);
    EXPECT_EQ(b.message, "Input file not found: " + native(install.path(u"in"_s)));
    // The input is checked before the output folder is created, so even the effect command leaves
    // no empty folder.
    EXPECT_FALSE(QDir(install.path(u"o"_s)).exists());
}

TEST_F(ImageCommands, CropCutsTheRectangle)
{
    const QString output = install.path(u"in/crop.png"_s);
    // Whole numbers may carry a plus sign and surrounding spaces: " +1" reads as 1 and "2 " as 2.
    const CommandResult r = run_cli(store, {"cropper", "crop", "--input_path", u8(input), "--output_path", u8(output),
                                            "--x", "1", "--y", " +1", "--width", "2", "--height", "2 "});
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.section, "cropper");
    EXPECT_EQ(r.message, "Cropped image output: " + native(output));
    EXPECT_EQ(r.output_files, std::vector<std::string>{native(output)});
    // The cut takes columns 1 and 2 of rows 1 and 2.
    EXPECT_EQ(read_back(output).convertToFormat(QImage::Format_RGB888), card().copy(1, 1, 2, 2));
}

TEST_F(ImageCommands, CropFillsTheOverhangWithZeroPixels)
{
    // An opaque source overhangs in black, one with alpha in fully transparent pixels.
    QImage alpha(4, 3, QImage::Format_ARGB32);
    alpha.fill(qRgba(200, 100, 50, 180));
    const QString alpha_path = install.path(u"in/alpha.png"_s);
    ASSERT_TRUE(alpha.save(alpha_path));

    // inside is the expected colour of the one pixel taken from the source, outside that of the
    // pixels beyond its edges.
    struct Case {
        QString source;
        QRgb inside;
        QRgb outside;
    };
    // The result is compared as ARGB32, so the expected colour of the opaque card needs full
    // alpha.
    for (const Case &c : {Case{input, card().pixel(3, 0) | 0xff000000u, qRgb(0, 0, 0)},
                          Case{alpha_path, qRgba(200, 100, 50, 180), qRgba(0, 0, 0, 0)}}) {
        SCOPED_TRACE(c.source.toStdString());
        const QString output = install.path(u"in/overhang.png"_s);
        // The rectangle covers columns 3 to 5 and rows -1 to 0 of a 4x3 picture, so only source
        // pixel (3, 0) lies inside it. That pixel lands at (3 - 3, 0 + 1) = (0, 1). x is given as
        // a JSON number and the rest as text, and both are accepted.
        const CommandResult r = execute_command(store, "cropper", "crop",
                                                {{"input_path", u8(c.source)},
                                                 {"output_path", u8(output)},
                                                 {"x", 3},
                                                 {"y", "-1"},
                                                 {"width", "3"},
                                                 {"height", "2"}});
        ASSERT_TRUE(r.success) << r.message;
        const QImage back = read_back(output).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(back.size(), QSize(3, 2));
        EXPECT_EQ(back.pixel(0, 1), c.inside);
        // The other five pixels of the 3x2 result lie outside the source.
        for (const QPoint p : {QPoint(0, 0), QPoint(1, 0), QPoint(2, 0), QPoint(1, 1), QPoint(2, 1)})
            EXPECT_EQ(back.pixel(p), c.outside) << p.x() << "," << p.y();
    }
}

TEST_F(ImageCommands, CropRejectsBadNumbersAndAMissingFolder)
{
    const QString output = install.path(u"in/bad.png"_s);
    // Each pair spoils one value of an otherwise valid request: a fraction, a word, an empty text,
    // a zero width, and a number beyond the 32-bit limit of 2147483647. An empty x fails here,
    // although the effect command counts an empty strength as 0.
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"width", "10.5"}, {"height", "abc"}, {"x", ""}, {"width", "0"}, {"y", "99999999999"}}) {
        SCOPED_TRACE(name + "=" + value);
        ordered_json params = {{"input_path", u8(input)},
                               {"output_path", u8(output)},
                               {"x", "0"},
                               {"y", "0"},
                               {"width", "2"},
                               {"height", "2"}};
        params[name] = value;
        const CommandResult r = execute_command(store, "cropper", "crop", params);
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.message.empty());
        EXPECT_FALSE(QFile::exists(output));
    }

    // The crop command does not create the output folder (the effect command does).
    const QString elsewhere = install.path(u"not/there/crop.png"_s);
    const CommandResult r = execute_command(store, "cropper", "crop",
                                            {{"input_path", u8(input)},
                                             {"output_path", u8(elsewhere)},
                                             {"x", "0"},
                                             {"y", "0"},
                                             {"width", "2"},
                                             {"height", "2"}});
    EXPECT_FALSE(r.success);
    // Looks at the topmost missing level, so a partly created path would be noticed as well.
    EXPECT_FALSE(QDir(install.path(u"not"_s)).exists());

    // The folder exists and the rectangle is valid, so the unknown .xyz ending is what makes this
    // fail.
    const CommandResult unknown = execute_command(store, "cropper", "crop",
                                                  {{"input_path", u8(input)},
                                                   {"output_path", u8(output + u".xyz"_s)},
                                                   {"x", "0"},
                                                   {"y", "0"},
                                                   {"width", "2"},
                                                   {"height", "2"}});
    EXPECT_FALSE(unknown.success);
}

TEST_F(ImageCommands, CropKeepsThePixelFormatAndAlpha)
{
    QImage alpha(5, 5, QImage::Format_ARGB32);
    // Red and alpha change with the column and green with the row, so a wrong offset or a lost
    // alpha value shows up. Pixel (1, 2), the first one of the crop, is red 40, green 80, blue 90
    // and alpha 55.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            alpha.setPixel(x, y, qRgba(x * 40, y * 40, 90, x * 50 + 5));
    const QString alpha_path = install.path(u"in/alpha.png"_s);
    ASSERT_TRUE(alpha.save(alpha_path));
    const QString output = install.path(u"in/alpha_crop.png"_s);
    const CommandResult r = execute_command(store, "cropper", "crop",
                                            {{"input_path", u8(alpha_path)},
                                             {"output_path", u8(output)},
                                             {"x", "1"},
                                             {"y", "2"},
                                             {"width", "3"},
                                             {"height", "2"}});
    ASSERT_TRUE(r.success) << r.message;
    const QImage back = read_back(output);
    EXPECT_TRUE(back.hasAlphaChannel());
    // Compares colour and alpha exactly, which works because PNG stores them separately and
    // without loss.
    EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), alpha.copy(1, 2, 3, 2));

    // An image with transparency cannot go to JPEG without losing it: a clear failure instead.
    const CommandResult jpeg = execute_command(store, "cropper", "crop",
                                               {{"input_path", u8(alpha_path)},
                                                {"output_path", u8(output + u".jpg"_s)},
                                                {"x", "0"},
                                                {"y", "0"},
                                                {"width", "2"},
                                                {"height", "2"}});
    EXPECT_FALSE(jpeg.success);
    EXPECT_NE(jpeg.message.find("JPEG"), std::string::npos) << jpeg.message;
}

TEST_F(ImageCommands, CropKeepsEveryPixelFormatTheWriterCanStore)
{
    // Each source is cut with a rectangle reaching one pixel past its right edge; the output keeps the
    // source's pixel layout and the overhang is the zero pixel of that layout (index 0 for a palette).
    QImage palette(3, 2, QImage::Format_Indexed8);
    // The third colour is half transparent, so the palette's alpha has to survive too.
    palette.setColorTable({qRgb(200, 10, 10), qRgb(10, 200, 10), qRgba(10, 10, 200, 128)});
    palette.fill(1);
    // For an indexed image the last argument is a colour index, not a colour. This makes (2, 1)
    // differ from the rest, and that is the pixel checked after the crop.
    palette.setPixel(2, 1, 2);
    QImage grey(3, 2, QImage::Format_Grayscale8);
    grey.fill(77);
    QImage grey16(3, 2, QImage::Format_Grayscale16);
    grey16.fill(QColor::fromRgba64(qRgba64(4000, 4000, 4000, 65535)));
    QImage mono(3, 2, QImage::Format_Mono);
    mono.setColorTable({qRgb(250, 250, 0), qRgb(0, 0, 90)});
    // Filled with index 1 so that an overhang of index 0 can be told from the picture.
    mono.fill(1);
    QImage grey_alpha(3, 2, QImage::Format_ARGB32);
    grey_alpha.fill(qRgba(90, 90, 90, 140));
    // Differs from the fill in both grey level and alpha, to mark the pixel that is checked after
    // the crop.
    grey_alpha.setPixel(2, 1, qRgba(30, 30, 30, 255));

    const struct {
        const char *name;
        QImage image;
        bool grey_alpha_file; // written with write_grey_alpha_png, as such files come from elsewhere
    } cases[] = {
        {"palette", palette, false},      {"grey", grey, false}, {"grey16", grey16, false}, {"mono", mono, false},
        {"grey_alpha", grey_alpha, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = install.path(u"in/%1.png"_s.arg(QString::fromUtf8(c.name)));
        if (c.grey_alpha_file)
            write_grey_alpha_png(c.image, source);
        else
            ASSERT_TRUE(c.image.save(source));
        // The comparison uses the source as read from its file, because the reader may choose
        // another format than the image had in memory.
        const QImage original = read_back(source);
        const QString output = install.path(u"in/%1_crop.png"_s.arg(QString::fromUtf8(c.name)));
        // Columns 1 to 3 of a picture 3 wide: output column 1 is source column 2, and output
        // column 2 is the overhang.
        const CommandResult r = execute_command(store, "cropper", "crop",
                                                {{"input_path", u8(source)},
                                                 {"output_path", u8(output)},
                                                 {"x", "1"},
                                                 {"y", "0"},
                                                 {"width", "3"},
                                                 {"height", "2"}});
        ASSERT_TRUE(r.success) << r.message;
        // QImage has no format for 8-bit grey with alpha, so comparing format() could not show
        // whether the file kept that layout; the file itself is examined.
        EXPECT_EQ(is_grey_alpha_png(output), c.grey_alpha_file);
        const QImage back = read_back(output);
        EXPECT_EQ(back.format(), original.format());
        ASSERT_EQ(back.size(), QSize(3, 2));
        EXPECT_EQ(back.pixel(1, 1), original.pixel(2, 1));
        // Index 0 of this palette is a red, so the overhang appears as that colour and not as
        // black.
        if (original.format() == QImage::Format_Indexed8) {
            EXPECT_EQ(back.colorTable(), original.colorTable());
            EXPECT_EQ(back.pixelIndex(2, 0), 0);
            EXPECT_EQ(back.pixel(2, 0), qRgb(200, 10, 10));
        } else if (original.format() == QImage::Format_Mono) {
            EXPECT_EQ(back.pixelIndex(2, 0), 0);
        } else {
            // pixel() reports an image without alpha as opaque, so its zero pixel is solid black,
            // whereas with alpha it is fully transparent.
            EXPECT_EQ(back.pixel(2, 0), original.hasAlphaChannel() ? qRgba(0, 0, 0, 0) : qRgb(0, 0, 0));
        }
    }
}
