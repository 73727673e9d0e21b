// The Image Effect tab's rules without widgets: typed text to slider and display form, stored values
// and presets as read from settings, preset names, the proxy reduction, the full-size render's cancel
// points and batch processing with its clean-up after a stop.

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/effect_batch.h"
#include "quorrin/engine/image/effect_controls.h"
#include "quorrin/engine/image/image_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// Red rises from 0 to 255 from left to right, green does so from top to bottom, and blue is
// constant. The pixel at (0, 0) therefore has red 0, which the batch test uses to read off a
// colour shift. The max avoids a division by zero for images one pixel wide or high, such as 700 x
// 1.
QImage gradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        // QImage pads its rows to a multiple of four bytes, so each row's start has to be fetched
        // and cannot be reached by counting three bytes per pixel.
        uchar *row = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x] = uchar((x * 255) / std::max(1, w - 1));
            row[3 * x + 1] = uchar((y * 255) / std::max(1, h - 1));
            row[3 * x + 2] = 90;
        }
    }
    return image;
}

// Creates the parent folder first, because QImage::save does not. The file format follows from the
// path's suffix. A failed ASSERT leaves just this helper, so the calling test carries on after it.
void save(const QImage &image, const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(image.save(path)) << path.toStdString();
}

} // namespace

TEST(EffectControls, TypedTextParsesAsANumberOrNothing)
{
    struct Case {
        const char *text;
        std::optional<double> value;
    };
    // Spaces around the number and an exponent are accepted, but one stray character, as in
    // "12abc", rejects the whole text. An empty optional keeps unusable input apart from a typed
    // 0, and "inf" and "nan" are refused although many number parsers take them.
    const Case cases[] = {
        {"12.5", 12.5},        {" -5 ", -5.0},        {"1e2", 100.0},      {"+3", 3.0},
        {"", std::nullopt},    {"abc", std::nullopt}, {"-", std::nullopt}, {"12abc", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_effect_text(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(EffectControls, SliderPositionIsClampedAndRoundedHalfToEven)
{
    struct Case {
        const char *key;
        double value;
        int position;
    };
    // Limits depend on the key: noise stops at 0 and 100, contrast at 10, brightness at -10. Ties
    // go to the even neighbour, so 12.5 gives 12 and 13.5 gives 14. Contrast 10.6 must end at 10,
    // since rounding alone would give 11, beyond its limit.
    const Case cases[] = {
        {"saturation", 12.5, 12}, {"saturation", 13.5, 14}, {"saturation", -12.5, -12}, {"noise", 150, 100},
        {"noise", -5, 0},         {"contrast", 10.6, 10},   {"brightness", -11, -10},   {"blue", 99.5, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(effect_slider_position(c.key, c.value), c.position) << c.key << " " << c.value;
    // An unknown key is an error and not a position of 0, so a misspelt key is noticed.
    EXPECT_THROW(effect_slider_position("sharpness", 1), std::invalid_argument);
}

TEST(EffectControls, DisplayForm)
{
    struct Case {
        double value;
        const char *text;
    };
    // Whole values carry no decimal point and a third is cut to six digits. Negative zero is
    // listed because ordinary formatting would show it as "-0".
    const Case cases[] = {{12, "12"},         {-5, "-5"},  {0, "0"}, {-0.0, "0"}, {12.5, "12.5"}, {1.0 / 3, "0.333333"},
                          {-99.25, "-99.25"}, {100, "100"}};
    for (const Case &c : cases)
        EXPECT_EQ(effect_display_form(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(EffectControls, ValuesFromJsonCountNonNumbersAsZeroAndClamp)
{
    // Noise is text, brightness a boolean and bloom null, so these three count as 0; the text "12"
    // is not converted. Saturation 250 is clamped to 100, fractions are kept, missing keys stay 0
    // and the foreign key folder_path is ignored.
    const ordered_json stored = {{"saturation", 250}, {"noise", "12"}, {"contrast", -3.5},  {"brightness", true},
                                 {"bloom", nullptr},  {"red", -12.7},  {"folder_path", "x"}};
    const EffectValues v = effect_values_from_json(stored);
    EXPECT_EQ(v, (EffectValues{.saturation = 100, .contrast = -3.5, .red = -12.7}));
    // A stored value that is not an object gives the defaults instead of an error.
    EXPECT_EQ(effect_values_from_json(ordered_json::array({1, 2})), EffectValues{});

    const ordered_json written = effect_values_to_json({.saturation = 12.5, .blue = -10});
    // Comparing the dumped text fixes the key order and the number form as well: whole values
    // appear as 0 and -10, where a JSON double would be written as 0.0 and -10.0.
    EXPECT_EQ(written.dump(),
              R"({"saturation":12.5,"noise":0,"contrast":0,"brightness":0,"bloom":0,"red":0,"green":0,"blue":-10})");
}

TEST(EffectControls, PresetsAsRead)
{
    // Two of the three presets are not objects. They become empty objects and keep their names, so
    // they still show up in the list below.
    const ordered_json stored = {{"b", {{"saturation", 5}}}, {"a", 7}, {"Z", ordered_json::array({1})}};
    const ordered_json presets = read_presets(stored);
    EXPECT_EQ(presets["b"], (ordered_json{{"saturation", 5}}));
    EXPECT_EQ(presets["a"], ordered_json::object());
    EXPECT_EQ(presets["Z"], ordered_json::object());
    // When the stored value as a whole is no object, the result is an empty object, which
    // preset_list_entries can take as it is.
    EXPECT_EQ(read_presets("nonsense"), ordered_json::object());
    // Character-code order: upper case before lower case; the placeholder always first.
    EXPECT_EQ(preset_list_entries(presets), (QStringList{u"Custom"_s, u"Z"_s, u"a"_s, u"b"_s}));
    EXPECT_EQ(preset_list_entries(ordered_json::object()), QStringList{u"Custom"_s});
}

TEST(EffectControls, PresetNames)
{
    struct Case {
        EffectValues values;
        const char *name;
    };
    // Values of zero are left out and the rest follow in a fixed order, so saturation 20, contrast
    // -5 and blue 10 give "S20 C-5 Blue10". The longer labels Br and Blue keep brightness and blue
    // apart from bloom's B. With nothing left the name is "Neutral".
    const Case cases[] = {
        {{.saturation = 20, .contrast = -5, .blue = 10}, "S20 C-5 Blue10"},
        {{}, "Neutral"},
        {{.saturation = 12.5}, "S12.5"},
        {{.saturation = 1, .noise = 2, .contrast = 3, .brightness = 4, .bloom = 5, .red = 6, .green = 7, .blue = 8},
         "S1 N2 C3 Br4 B5 R6 G7 Blue8"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(preset_base_name(c.values), QString::fromUtf8(c.name));

    // The list grows with each round, so the same request meets one more taken name each time:
    // first the plain name is free, then the suffix starts at (2), then (3).
    QStringList taken;
    for (const char *expected : {"S20 C-5 Blue10", "S20 C-5 Blue10 (2)", "S20 C-5 Blue10 (3)"}) {
        const QString name = free_preset_name(u"S20 C-5 Blue10"_s, taken);
        EXPECT_EQ(name, QString::fromUtf8(expected));
        taken.append(name);
    }
}

TEST(EffectPreview, ProxyFitsInsideTheLimitAndIsNeverEnlarged)
{
    struct Case {
        QSize in;
        QSize out;
    };
    // One scale serves both sides: 4000 x 3000 shrinks by 8 to 500 x 375. The other side is
    // rounded, as 10 * 500 / 1001 is 4.995 and gives 5, and is at least 1, as 5000 x 1 would
    // otherwise end with a height of 0.
    const Case cases[] = {
        {{4000, 3000}, {500, 375}}, {{300, 2000}, {75, 500}}, {{500, 500}, {500, 500}},
        {{320, 200}, {320, 200}},   {{1001, 10}, {500, 5}},   {{5000, 1}, {500, 1}},
    };
    for (const Case &c : cases) {
        const QImage proxy = reduce_to_fit(gradient(c.in.width(), c.in.height()), 500, 500);
        EXPECT_EQ(proxy.size(), c.out) << c.in.width() << "x" << c.in.height();
        EXPECT_EQ(proxy.format(), QImage::Format_RGB888);
    }
    // A flat colour stays exactly that colour (the weights add up to one), and an image that fits
    // comes back with the same pixels.
    QImage flat(1200, 900, QImage::Format_RGB32);
    flat.fill(qRgb(200, 30, 7));
    const QImage reduced = reduce_to_fit(flat, 500, 500);
    // 1200 x 900 reduces to 500 x 375, so these points are the first pixel, one near the middle
    // and the last, where wrong weights at the borders would show.
    for (const QPoint p : {QPoint(0, 0), QPoint(250, 187), QPoint(499, 374)})
        EXPECT_EQ(reduced.pixel(p), qRgb(200, 30, 7));
    const QImage small = gradient(64, 48);
    EXPECT_EQ(reduce_to_fit(small, 500, 500), small);
}

TEST(EffectPreview, DisplayCopyIsTheMeanOfEachBlock)
{
    // Straightforward form: output pixel (x, y) averages the source pixels from x * w / out_w up to
    // (x + 1) * w / out_w (and likewise down), rounded half up.
    auto reference = [](const QImage &in, QSize size) {
        QImage out(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Integer division lets one block end where the next begins, so each source pixel
                // counts once even at uneven ratios. For 37 columns to 5 the edges are 0, 7, 14,
                // 22, 29 and 37, giving widths of 7, 7, 8, 7 and 8.
                const int x0 = x * in.width() / size.width();
                const int x1 = (x + 1) * in.width() / size.width();
                const int y0 = y * in.height() / size.height();
                const int y1 = (y + 1) * in.height() / size.height();
                // An int is wide enough: the largest block in the table has 105 000 pixels, and
                // 105 000 * 255 is 26 775 000.
                int sum[3] = {0, 0, 0};
                for (int sy = y0; sy < y1; ++sy)
                    for (int sx = x0; sx < x1; ++sx) {
                        const QRgb p = in.pixel(sx, sy);
                        sum[0] += qRed(p);
                        sum[1] += qGreen(p);
                        sum[2] += qBlue(p);
                    }
                // The target must not be larger than the source here, or a block could be empty
                // and n zero. That is why enlarging is checked further down by size alone.
                const int n = (x1 - x0) * (y1 - y0);
                // Adding n / 2 before dividing rounds halves up: a sum of 10 over 4 pixels is 2.5
                // and gives (10 + 2) / 4 = 3. This differs from the half-to-even rule used for
                // slider positions.
                out.setPixel(x, y, qRgb((sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n));
            }
        return out;
    };
    struct Case {
        QSize in;
        QSize out;
    };
    // Whole and uneven ratios, one row or column, no reduction at all, an image large enough to be
    // split over threads, and blocks too tall for 16-bit column sums and too large for the
    // multiplying division (300 rows, 105 000 pixels).
    const Case cases[] = {{{8, 6}, {4, 3}},          {{37, 23}, {5, 3}},   {{5, 3}, {2, 2}},
                          {{700, 1}, {9, 1}},        {{1, 90}, {1, 7}},    {{64, 48}, {64, 48}},
                          {{1531, 977}, {611, 390}}, {{700, 300}, {2, 1}}, {{255, 257}, {1, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.width() << "x" << c.in.height() << " to " << c.out.width() << "x"
                                        << c.out.height());
        QImage in = gradient(c.in.width(), c.in.height());
        for (int y = 0; y < in.height(); ++y) // texture, so that every block has several values
            for (int x = 0; x < in.width(); ++x)
                in.scanLine(y)[3 * x + 2] = uchar((x * 7 + y * 13) % 256);
        const QImage shown = shrink_for_display(in, c.out);
        EXPECT_EQ(shown.format(), QImage::Format_RGB32);
        // The comparison is exact, so a result that is off by one level in a single pixel fails.
        EXPECT_EQ(shown, reference(in, c.out));
    }
    // White blocks at and just past the height where the column sums need 32 bits stay white.
    for (const int rows : {257, 258, 600}) {
        // A white column of 257 rows sums to 257 * 255 = 65535, the largest 16-bit value; 258 rows
        // give 65790, which would wrap around and darken the block.
        QImage white(5, rows, QImage::Format_RGB888);
        white.fill(Qt::white);
        EXPECT_EQ(shrink_for_display(white, {2, 1}).pixel(1, 0), qRgb(255, 255, 255)) << rows << " rows";
    }
    // Enlarging and other formats still give the requested size; empty sizes give nothing.
    EXPECT_EQ(shrink_for_display(gradient(10, 10), {30, 20}).size(), QSize(30, 20));
    EXPECT_EQ(shrink_for_display(gradient(10, 10).convertToFormat(QImage::Format_RGB32), {5, 5}).size(), QSize(5, 5));
    // An empty target and a null source both yield a null image, so callers can test the result
    // with isNull.
    EXPECT_TRUE(shrink_for_display(gradient(10, 10), {0, 5}).isNull());
    EXPECT_TRUE(shrink_for_display(QImage(), {5, 5}).isNull());
}

TEST(EffectPreview, RenderReturnsNothingWhenCancelled)
{
    const QImage source = gradient(40, 30);
    CancelFlag cancel;
    const std::optional<EffectRender> render = render_effect_preview(source, {.saturation = -100}, 7, cancel);
    ASSERT_TRUE(render.has_value());
    // The number handed in comes back unchanged, which lets a caller match a finished render to
    // the request it belongs to.
    EXPECT_EQ(render->generation, 7u);
    // The preview must equal what the plain effect function gives for the same source and values.
    EXPECT_EQ(render->image, apply_effects_to_image(source, {.saturation = -100}));
    // The flag is set before the second call starts, so that call has to notice it by itself and
    // return an empty optional, not a partly finished image.
    cancel.set();
    EXPECT_FALSE(render_effect_preview(source, {.saturation = -100}, 8, cancel).has_value());
}

TEST(EffectPreview, TestImageIsWrittenAsPngAndNeverListed)
{
    QTemporaryDir dir;
    save(gradient(60, 40), dir.filePath(u"a.jpg"_s));
    const EffectTestResult result =
        write_effect_test(dir.path(), QImage(), dir.filePath(u"a.jpg"_s), {.brightness = -10});
    EXPECT_EQ(QFileInfo(result.path).fileName(), u"EFFECT-TEST.png"_s);
    // PNG is lossless, so the file must hold exactly the returned pixels. The conversion is needed
    // because a loaded PNG may have another pixel format, and QImage's comparison treats different
    // formats as unequal.
    EXPECT_EQ(QImage(result.path).convertToFormat(QImage::Format_RGB888), result.image);
    EXPECT_EQ(list_images(dir.path()), QStringList{dir.filePath(u"a.jpg"_s)});
}

// Googletest builds a new fixture for each test, so the temporary folder, the progress list and
// the log start out empty and the tests cannot affect one another.
class EffectBatchTest : public ::testing::Test {
protected:
    QTemporaryDir m_dir;
    std::vector<int> m_progress;
    QStringList m_log;

    QStringList make_images(int count)
    {
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            // The number is padded to two digits, giving img01 to img10, so sorting by name keeps
            // the numeric order. The widths differ by one pixel from image to image.
            const QString path = m_dir.filePath(u"img%1.png"_s.arg(i, 2, 10, QChar(u'0')));
            save(gradient(32 + i, 24), path);
            paths.append(path);
        }
        return paths;
    }
    // This only forms the path. The folder is left for the run to create, which is what lets the
    // stop tests check whether it disappears again.
    QString out_folder() const { return m_dir.filePath(QString::fromLatin1(EFFECT_OUTPUT_FOLDER)); }
    LogFn log()
    {
        // The returned function writes to this fixture's log, so it must not outlive the fixture.
        return [this](const QString &line) { m_log.append(line); };
    }
};

TEST_F(EffectBatchTest, ProcessesEveryImageAndReportsEach)
{
    const QStringList images = make_images(3);
    CancelFlag cancel;
    QStringList texts;
    const QString result =
        process_effect_batch({.images = images, .values = {.red = 50}, .output_folder = out_folder()}, cancel, log(),
                             [&](int percent, const QString &text) {
                                 m_progress.push_back(percent);
                                 texts.append(text);
                             });
    EXPECT_EQ(result, u"PROCESS COMPLETE"_s);
    // The percentage is cut, not rounded: 2 of 3 is 66.67 and is reported as 66. The last image
    // gives exactly 100.
    EXPECT_EQ(m_progress, (std::vector<int>{33, 66, 100}));
    EXPECT_EQ(texts, (QStringList{u"Processed 1/3"_s, u"Processed 2/3"_s, u"Processed 3/3"_s}));
    EXPECT_EQ(m_log, (QStringList{u"Processed img01.png"_s, u"Processed img02.png"_s, u"Processed img03.png"_s}));
    EXPECT_EQ(list_images(out_folder()).size(), 3);
    const QImage out(QDir(out_folder()).filePath(u"img02.png"_s));
    // The source pixel at (0, 0) has red 0, so red = 50 has to lift it to exactly 50. The output
    // is a PNG, which keeps the value intact.
    EXPECT_EQ(qRed(out.pixel(0, 0)), 50);
}

TEST_F(EffectBatchTest, OneImageNamesItsOutput)
{
    const QStringList images = make_images(1);
    CancelFlag cancel;
    const QString result = process_effect_batch({.images = images, .output_folder = out_folder()}, cancel, log(),
                                                [](int, const QString &) {});
    // With a single image the result adds the path of the written file, whereas the run of three
    // above ends with the bare text.
    EXPECT_EQ(result, u"PROCESS COMPLETE: "_s + QDir(out_folder()).filePath(u"img01.png"_s));
}

TEST_F(EffectBatchTest, StopDuringTheFourthOfTenRemovesEverythingTheRunWrote)
{
    const QStringList images = make_images(10);
    CancelFlag cancel;
    // The stop arrives while the fourth image is being processed: that image still finishes.
    auto progress = [&](int, const QString &text) {
        // The progress callback runs inside the batch call, so the flag is set at a fixed point
        // and the test does not depend on timing.
        if (text == u"Processed 3/10"_s)
            cancel.set();
    };
    try {
        process_effect_batch({.images = images, .output_folder = out_folder()}, cancel, log(), progress);
        FAIL() << "a stopped run must fail";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), u"Process cancelled."_s);
    }
    // Three lines match the three reported images. The output folder did not exist before the run,
    // so it has to vanish together with the files in it.
    EXPECT_EQ(m_log.size(), 3);
    EXPECT_FALSE(QFileInfo::exists(out_folder()));
}

TEST_F(EffectBatchTest, StopRemovesReplacedFilesButKeepsTheFolderWhenOthersRemain)
{
    const QStringList images = make_images(2);
    save(gradient(5, 5), QDir(out_folder()).filePath(u"img01.png"_s)); // replaced by the run
    save(gradient(5, 5), QDir(out_folder()).filePath(u"keep.png"_s));  // not the run's
    CancelFlag cancel;
    auto progress = [&](int, const QString &) { cancel.set(); }; // a stop after the first image
    EXPECT_THROW(process_effect_batch({.images = images, .output_folder = out_folder()}, cancel, log(), progress),
                 Error);
    // The old img01.png is not brought back: once the run has replaced it, the file counts as the
    // run's own and is deleted. The folder stays because keep.png is still in it.
    EXPECT_EQ(QDir(out_folder()).entryList(QDir::Files), QStringList{u"keep.png"_s});
}

TEST_F(EffectBatchTest, StopDuringTheLastImageStillCleansUp)
{
    const QStringList images = make_images(2);
    CancelFlag cancel;
    auto progress = [&](int percent, const QString &) {
        // 100 percent is reported when the last image is done, so the flag must be looked at once
        // more after that report; otherwise the run would return as complete and leave its files
        // behind.
        if (percent == 100)
            cancel.set();
    };
    EXPECT_THROW(process_effect_batch({.images = images, .output_folder = out_folder()}, cancel, log(), progress),
                 Error);
    EXPECT_FALSE(QFileInfo::exists(out_folder()));
}

TEST_F(EffectBatchTest, FailureWithoutStopKeepsWhatWasWritten)
{
    QStringList images = make_images(2);
    // The missing file sits between the two good ones, so the run writes img01.png, fails, and
    // does not reach img02.png.
    images.insert(1, m_dir.filePath(u"missing.png"_s));
    CancelFlag cancel;
    EXPECT_THROW(process_effect_batch({.images = images, .output_folder = out_folder()}, cancel, log(),
                                      [](int, const QString &) {}),
                 Error);
    // An ordinary failure throws the same Error type as a stop but removes nothing, so finished
    // images survive. The clean-up therefore has to depend on the cancel flag and not on the
    // exception alone.
    EXPECT_EQ(QDir(out_folder()).entryList(QDir::Files), QStringList{u"img01.png"_s});
}
