/*
 * Checks the image effects against pixels worked out by hand and against slow reference code built
 * from plain loops. The reference blur and pipeline rest on the same small blend, factor and luma
 * helpers, and most comparisons ask for identical bytes, so a rounding change in the engine shows
 * up as a failure. Noise is random and is therefore checked by bounds instead. Later tests cover
 * value clamping, then whole files written to a temporary folder and read back. The thread limit
 * and vector width are settings that outlive a call, so the tests that change them set them again
 * before they end.
 */
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/image_effects.h"
#include "support/test_helpers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::read_back;

namespace {

// ---- Reference arithmetic, written to force every rounding the pixel rules name.

uint8_t ref_blend(float f, int s, int d)
{
    // The volatile stores make the compiler round the product to float and then the sum to float.
    // Without them it could fuse both into one multiply-add with a single rounding, and some
    // results would land on the other side of an integer.
    volatile float product = f * float(s - d);
    volatile float sum = float(d) + product;
    // Clamping has to come before the conversion, because a float outside 0..255 does not fit
    // uint8_t: 1.1 * 240 = 264 becomes 255, and a negative sum becomes 0. What remains is not
    // negative, so the cast to int rounds down.
    float v = std::clamp(float(sum), 0.0f, 255.0f);
    return uint8_t(int(v));
}

// Turns a percentage change into a blend factor: -10 gives 0.9, 0 gives 1 and 100 gives 2. The sum
// is done in double and narrowed to float once; below -100 the factor stays at 0 instead of
// turning negative.
float ref_factor(double v)
{
    return float(std::max(0.0, 1.0 + v / 100.0));
}

// Fixed-point luma with 16 fraction bits. The weights add up to 65536, so a grey pixel keeps its
// value exactly, and 32768 adds the half that rounds to nearest. Pure red gives (19595 * 255 +
// 32768) >> 16 = 76.
int ref_luma(int r, int g, int b)
{
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
}

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

// Takes the pixels in row order; the vector must hold at least w * h entries, since the index is
// not checked.
QImage from_pixels(int w, int h, const std::vector<QRgb> &pixels)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int i = 0; i < w * h; ++i)
        image.setPixel(i % w, i / w, pixels[size_t(i)]);
    return image;
}

// The same seed gives the same image, so a failure can be repeated. Only the w * 3 colour bytes of
// a row are filled, because QImage may pad a scan line to a multiple of four bytes.
QImage random_rgb(int w, int h, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < w * 3; ++x)
            row[x] = uchar(rng.bounded(256));
    }
    return image;
}

// Returns the largest difference found in a single channel, not a sum over channels. The loops
// follow the size of a, so b must be at least as large.
int max_channel_difference(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            worst = std::max(
                {worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// Straightforward form of the bloom blur: three clamped extended-box passes along rows, then three
// along columns, each on the previous pass's 8-bit result.
QImage reference_blur(const QImage &src, double sigma)
{
    // The radius comes from the engine itself, so this reference cannot reveal a wrong radius;
    // BoxRadiusFollowsSigma pins that function to fixed numbers instead.
    const float radius = extended_box_radius(float(sigma));
    const int r = int(radius);
    // Weights are fractions of 2^24. Each of the 2r + 1 inner pixels gets w, and the remainder is
    // split between the two pixels just outside, which stand for the fractional part of the
    // radius.
    const uint32_t w = uint32_t(16777216.0f / (2.0f * radius + 1.0f));
    const uint32_t e = (16777216u - uint32_t(2 * r + 1) * w) / 2;
    const int width = src.width();
    const int height = src.height();
    // The working buffer is packed without row padding, so pixels are copied in and out row by row
    // rather than as one block.
    std::vector<uint8_t> data(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        std::copy_n(src.constScanLine(y), width * 3, data.begin() + ptrdiff_t(y) * width * 3);
    // Reads only from data and writes only to out, so no pixel of a pass sees a neighbour that the
    // same pass has already blurred. The swap at the end makes the result the input of the next
    // pass.
    auto pass = [&](bool along_rows) {
        std::vector<uint8_t> out(data.size());
        const int n = along_rows ? width : height;
        const int lines = along_rows ? height : width;
        for (int line = 0; line < lines; ++line)
            for (int c = 0; c < 3; ++c) {
                // Maps a position along the line to a byte index. Positions past either end use
                // the edge pixel, which also makes lines shorter than the radius work: with n = 1
                // each tap reads the same pixel.
                auto at = [&](int pos) {
                    pos = std::clamp(pos, 0, n - 1);
                    const int x = along_rows ? pos : line;
                    const int y = along_rows ? line : pos;
                    return size_t(y * width + x) * 3 + size_t(c);
                };
                for (int p = 0; p < n; ++p) {
                    uint32_t inner = 0;
                    for (int i = -r; i <= r; ++i)
                        inner += data[at(p + i)];
                    // This fits in 32 bits: the weights add up to at most 2^24, so the total is at
                    // most 255 * 2^24, and the 2^23 added for rounding still stays below 2^32.
                    const uint32_t total = w * inner + e * (uint32_t(data[at(p - r - 1)]) + data[at(p + r + 1)]);
                    out[at(p)] = uint8_t((total + (1u << 23)) >> 24);
                }
            }
        data.swap(out);
    };
    // The order of the passes is part of the expected result. Each one rounds to 8 bits, so
    // columns first could give slightly different bytes.
    for (int i = 0; i < 3; ++i)
        pass(true);
    for (int i = 0; i < 3; ++i)
        pass(false);
    QImage result(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        std::copy_n(data.begin() + ptrdiff_t(y) * width * 3, width * 3, result.scanLine(y));
    return result;
}

// Straightforward form of the whole pipeline without noise: each step over the whole image in turn.
QImage reference_pipeline(const QImage &src, const EffectValues &v)
{
    // Noise has no step here, so a comparison is meaningful only with noise at zero. Apart from
    // bloom, values are not limited to their ranges either, so callers pass values already in
    // range.
    QImage image = src.convertToFormat(QImage::Format_RGB888);
    // Hands fn a copy of the channels and writes back whatever it leaves there. Values must end up
    // in 0..255, because qRgb keeps just the low eight bits of each.
    auto each = [&](auto fn) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                int c[3] = {qRed(p), qGreen(p), qBlue(p)};
                fn(c, x, y);
                image.setPixel(x, y, qRgb(c[0], c[1], c[2]));
            }
    };
    if (v.brightness != 0)
        each([&](int *c, int, int) {
            for (int i = 0; i < 3; ++i)
                c[i] = ref_blend(ref_factor(v.brightness), c[i], 0);
        });
    if (v.saturation != 0)
        each([&](int *c, int, int) {
            // The luma is taken before the loop starts to overwrite the channels it depends on.
            const int d = ref_luma(c[0], c[1], c[2]);
            for (int i = 0; i < 3; ++i)
                c[i] = ref_blend(ref_factor(v.saturation), c[i], d);
        });
    if (v.contrast != 0) {
        // Contrast needs two walks over the image: the mean must be known before the first pixel
        // changes, and it is the mean after brightness and saturation. The first walk only adds up
        // and leaves the channels as they are.
        uint64_t total = 0;
        each([&](int *c, int, int) { total += uint64_t(ref_luma(c[0], c[1], c[2])); });
        // The mean plus one half, truncated: the rule itself, not a rounding slip.
        const int grey =
            int(double(total) / double(image.width() * image.height()) + 0.5); // NOLINT(bugprone-incorrect-roundings)
        each([&](int *c, int, int) {
            for (int i = 0; i < 3; ++i)
                c[i] = ref_blend(ref_factor(v.contrast), c[i], grey);
        });
    }
    if (v.bloom > 0) {
        const double amount = std::clamp(v.bloom, 0.0, 100.0);
        // Sigma follows the amount between two limits: 50 gives 20, 100 gives 40, and anything up
        // to 12.5 stays at 5. The glow is a separate image made before the blend, so pixels
        // already blended do not feed back into it.
        const QImage glow = reference_blur(image, std::clamp(0.4 * amount, 5.0, 40.0));
        // The lower limit holds up to an amount of 35, since 35 / 140 = 0.25. At 100 the result is
        // about 0.714, so the upper limit of 0.75 is not reached.
        const auto alpha = float(std::clamp(amount / 140.0, 0.25, 0.75));
        each([&](int *c, int x, int y) {
            const QRgb g = glow.pixel(x, y);
            const int gv[3] = {qRed(g), qGreen(g), qBlue(g)};
            for (int i = 0; i < 3; ++i)
                c[i] = ref_blend(alpha, 255 - ((255 - c[i]) * (255 - gv[i])) / 255, c[i]);
        });
    }
    // The casts drop the fraction before the addition, so an offset of 0.9 changes nothing and
    // -12.7 acts as -12.
    const int offsets[3] = {int(v.red), int(v.green), int(v.blue)};
    each([&](int *c, int, int) {
        for (int i = 0; i < 3; ++i)
            c[i] = std::clamp(c[i] + offsets[i], 0, 255);
    });
    return image;
}

// Holds a thread limit for the length of a scope, also when a failed assertion leaves it early.
// The destructor passes 0 and not the earlier limit, so these objects are not meant to be nested.
class ThreadLimit {
public:
    explicit ThreadLimit(int n) { set_effect_thread_limit(n); }
    ~ThreadLimit() { set_effect_thread_limit(0); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Effects on hand-computed fixtures.

TEST(ImageEffects, HandComputedPixels)
{
    // One row of pixels and what it must become; expected needs as many entries as in.
    struct Case {
        const char *name;
        std::vector<QRgb> in;
        EffectValues values;
        std::vector<QRgb> expected;
    };
    const std::vector<Case> cases = {
        {"brightness -10 scales by 0.9", {qRgb(200, 100, 0)}, {.brightness = -10}, {qRgb(180, 90, 0)}},
        {"brightness +10 clamps 264 to 255", {qRgb(240, 100, 10)}, {.brightness = 10}, {qRgb(255, 110, 11)}},
        {"saturation -100 gives the luma grey", {qRgb(255, 0, 0)}, {.saturation = -100}, {qRgb(76, 76, 76)}},
        // Y = 124; factor 2 pushes every channel away from it: 276 -> 255, 76, -24 -> 0.
        {"saturation +100 extrapolates and clamps", {qRgb(200, 100, 50)}, {.saturation = 100}, {qRgb(255, 76, 0)}},
        {"saturation 250 counts as 100", {qRgb(200, 100, 50)}, {.saturation = 250}, {qRgb(255, 76, 0)}},
        {"contrast leaves a uniform grey alone",
         {qRgb(93, 93, 93), qRgb(93, 93, 93)},
         {.contrast = 10},
         {qRgb(93, 93, 93), qRgb(93, 93, 93)}},
        // Mean grey 150: 150 -/+ 1.1 * 50.
        {"contrast +10 around the mean",
         {qRgb(100, 100, 100), qRgb(200, 200, 200)},
         {.contrast = 10},
         {qRgb(95, 95, 95), qRgb(205, 205, 205)}},
        // Mean 150.5 rounds half up to 151. With f = 0.9f the upper pixel is 151 + 44.9999988, which
        // is 196 in single precision (195 if the sum were kept in double).
        {"contrast -10, mean rounded half up, single-precision sum",
         {qRgb(100, 100, 100), qRgb(201, 201, 201)},
         {.contrast = -10},
         {qRgb(105, 105, 105), qRgb(196, 196, 196)}},
        {"offsets are truncated toward zero",
         {qRgb(100, 100, 100)},
         {.red = 12.7, .green = -12.7, .blue = 0.9},
         {qRgb(112, 88, 100)}},
        {"offsets clamp", {qRgb(250, 5, 128)}, {.red = 100, .green = -100, .blue = -100}, {qRgb(255, 0, 28)}},
        {"noise below zero is no noise", {qRgb(1, 2, 3)}, {.noise = -5}, {qRgb(1, 2, 3)}},
        // Uniform 100: glow 100, screen 255 - 155*155/255 = 161, then 100 + alpha * 61.
        {"bloom 1 blends at 0.25", {qRgb(100, 100, 100)}, {.bloom = 1}, {qRgb(115, 115, 115)}},
        {"bloom 12 still blends at 0.25", {qRgb(100, 100, 100)}, {.bloom = 12}, {qRgb(115, 115, 115)}},
        {"bloom 50 blends at 50/140", {qRgb(100, 100, 100)}, {.bloom = 50}, {qRgb(121, 121, 121)}},
        {"bloom 100 blends at 100/140", {qRgb(100, 100, 100)}, {.bloom = 100}, {qRgb(143, 143, 143)}},
        {"bloom 400 counts as 100", {qRgb(100, 100, 100)}, {.bloom = 400}, {qRgb(143, 143, 143)}},
        // Order: brightness first (200 -> 180), then the offset.
        {"brightness before offsets", {qRgb(200, 200, 200)}, {.brightness = -10, .red = 5}, {qRgb(185, 180, 180)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = int(c.in.size());
        const QImage in = from_pixels(n, 1, c.in);
        const QImage out = apply_effects_to_image(in, c.values);
        // Fails the whole test at once, because the pixel comparisons below assume an RGB result.
        ASSERT_EQ(out.format(), QImage::Format_RGB888);
        // Colours are compared by name, so a failure prints them as hex triplets instead of plain
        // integers.
        for (int x = 0; x < n; ++x)
            EXPECT_EQ(QColor(out.pixel(x, 0)).name(), QColor(c.expected[size_t(x)]).name()) << "pixel " << x;
    }
}

TEST(ImageEffects, ZeroValuesKeepPixelsAndInputIsNeverModified)
{
    const QImage in = random_rgb(37, 11, 1);
    // QImage shares its pixel data on assignment. A deep copy is needed here, or a write into the
    // shared buffer would change both sides of the last comparison.
    const QImage before = in.copy();
    EXPECT_EQ(apply_effects_to_image(in, {}), in);
    const QImage out = apply_effects_to_image(in, {.saturation = 40, .contrast = 5, .brightness = 3, .bloom = 30});
    EXPECT_NE(out, in);
    EXPECT_EQ(in, before);
}

// Every pointwise effect against the reference arithmetic on all channel values (vectorised code
// must round exactly like the scalar rule, with no fused multiply-add).
TEST(ImageEffects, PointwiseEffectsMatchReferenceExactly)
{
    // Every value 0..255 in each channel, paired with varied partners so that luma varies too.
    QImage in(256, 64, QImage::Format_RGB888);
    // Red runs through 0..255 along each row. So does green, in another order: 7 is odd, so x * 7
    // meets each value modulo 256 once. Blue is random with a fixed seed.
    QRandomGenerator rng(7);
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < 256; ++x)
            in.setPixel(x, y, qRgb(x, (x * 7 + y * 13) % 256, int(rng.bounded(256))));

    // Most of these factors have no exact float form, which is where a fused or double-precision
    // sum would differ. Brightness blends towards 0, so the reference passes d = 0.
    for (double b : {-10.0, -7.3, -1.0, 0.5, 3.3, 9.99, 10.0}) {
        const QImage out = apply_effects_to_image(in, {.brightness = b});
        const float f = ref_factor(b);
        for (int y = 0; y < in.height(); ++y)
            for (int x = 0; x < 256; ++x) {
                const QRgb s = in.pixel(x, y);
                const QRgb o = out.pixel(x, y);
                ASSERT_EQ(qRed(o), ref_blend(f, qRed(s), 0)) << b;
                ASSERT_EQ(qGreen(o), ref_blend(f, qGreen(s), 0)) << b;
                ASSERT_EQ(qBlue(o), ref_blend(f, qBlue(s), 0)) << b;
            }
    }
    // The ends matter most: at -100 the factor is 0 and each channel becomes the luma, while at
    // 100 it is 2 and many channels run into the clamp.
    for (double v : {-100.0, -63.7, -1.0, 12.5, 33.3, 99.0, 100.0}) {
        const QImage out = apply_effects_to_image(in, {.saturation = v});
        const float f = ref_factor(v);
        for (int y = 0; y < in.height(); ++y)
            for (int x = 0; x < 256; ++x) {
                const QRgb s = in.pixel(x, y);
                const QRgb o = out.pixel(x, y);
                const int d = ref_luma(qRed(s), qGreen(s), qBlue(s));
                ASSERT_EQ(qRed(o), ref_blend(f, qRed(s), d)) << v;
                ASSERT_EQ(qGreen(o), ref_blend(f, qGreen(s), d)) << v;
                ASSERT_EQ(qBlue(o), ref_blend(f, qBlue(s), d)) << v;
            }
    }
    // Contrast is the only effect switched on below, so the mean of the untouched input is the
    // grey that each run must use.
    uint64_t total = 0;
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < 256; ++x) {
            const QRgb s = in.pixel(x, y);
            total += uint64_t(ref_luma(qRed(s), qGreen(s), qBlue(s)));
        }
    const int grey = int(double(total) / double(256 * in.height()) + 0.5); // NOLINT(bugprone-incorrect-roundings)
    for (double c : {-10.0, -4.4, 2.2, 10.0}) {
        const QImage out = apply_effects_to_image(in, {.contrast = c});
        const float f = ref_factor(c);
        for (int y = 0; y < in.height(); ++y)
            for (int x = 0; x < 256; ++x) {
                const QRgb s = in.pixel(x, y);
                const QRgb o = out.pixel(x, y);
                ASSERT_EQ(qRed(o), ref_blend(f, qRed(s), grey)) << c;
                ASSERT_EQ(qGreen(o), ref_blend(f, qGreen(s), grey)) << c;
                ASSERT_EQ(qBlue(o), ref_blend(f, qBlue(s), grey)) << c;
            }
    }
}

TEST(ImageEffects, NoiseStaysWithinItsAmplitudeAndDiffersBetweenCalls)
{
    const QImage in = random_rgb(120, 80, 3);
    for (double n : {100.0, 50.0, 12.5}) {
        SCOPED_TRACE(n);
        const QImage a = apply_effects_to_image(in, {.noise = n});
        const QImage b = apply_effects_to_image(in, {.noise = n});
        // Full noise may move a channel by 32 steps. The bound scales with the value: 50 gives 16
        // and 12.5 gives 4.
        const int bound = int(32 * n / 100);
        EXPECT_LE(max_channel_difference(a, in), bound);
        EXPECT_LE(max_channel_difference(b, in), bound);
        // Grain of this strength moves some values nearly the whole way.
        EXPECT_GE(max_channel_difference(a, in), bound - 1);
        // The input and the value are the same for both calls, so a difference can only come from
        // fresh random grain.
        EXPECT_NE(a, b);
    }
    // Noise comes after brightness: bounds hold around the brightened image.
    const QImage bright = apply_effects_to_image(in, {.brightness = -10});
    // The limit is 32 * 50 / 100 = 16, measured from the image brightened without noise rather
    // than from the input.
    EXPECT_LE(max_channel_difference(apply_effects_to_image(in, {.noise = 50, .brightness = -10}), bright), 16);
}

// ---------------------------------------------------------------------------------------------------
// Bloom blur.

TEST(ImageEffects, BoxRadiusFollowsSigma)
{
    // These radii can be checked by hand. At 4.45 a pass weighs offsets up to 4 with 1 and offset
    // 5 with 0.45, 9.9 in total. Its variance is (60 + 22.5) / 9.9 = 8.33, and three passes add up
    // to 25, the square of sigma 5.
    EXPECT_NEAR(extended_box_radius(5.0f), 4.45f, 1e-5);
    EXPECT_EQ(int(extended_box_radius(5.0f)), 4);
    EXPECT_NEAR(extended_box_radius(40.0f), 39.49f, 0.01);
    EXPECT_NEAR(extended_box_radius(20.0f), 19.4875f, 1e-4);
}

TEST(ImageEffects, BlurOfASingleBrightPixel)
{
    // sigma 5: R = 4.45, r = 4, w = floor(2^24 / 9.9) = 1694668, e = (2^24 - 9w) / 2 = 762602. One pass
    // turns 255 into (255w + 2^23) >> 24 = 26 over x-4..x+4 and (255e + 2^23) >> 24 = 12 at x-5 and
    // x+5; the third pass gives the values below. A single row stays a single row: the column
    // passes see constant columns and the weights add up to exactly 2^24.
    QImage row(25, 1, QImage::Format_RGB888);
    row.fill(Qt::black);
    // Red and blue are lit and green is not, so a blur that mixes channels would show up in green.
    row.setPixel(12, 0, qRgb(255, 0, 255));
    const QImage blurred = gaussian_blur(row, 5.0);
    // Three passes reach 15 pixels from the centre but the row ends after 12, so the outer values
    // also depend on the repeated edge pixels.
    const std::array<int, 25> expected = {1,  2,  3,  5,  6,  8,  11, 13, 15, 17, 18, 19, 19,
                                          19, 18, 17, 15, 13, 11, 8,  6,  5,  3,  2,  1};
    for (int x = 0; x < 25; ++x) {
        EXPECT_EQ(qRed(blurred.pixel(x, 0)), expected[size_t(x)]) << x;
        EXPECT_EQ(qGreen(blurred.pixel(x, 0)), 0) << x;
        EXPECT_EQ(qBlue(blurred.pixel(x, 0)), expected[size_t(x)]) << x;
    }
    // The same pixel in a column is blurred the same way by the column passes.
    const QImage column = gaussian_blur(row.transformed(QTransform().rotate(90)), 5.0);
    for (int y = 0; y < 25; ++y)
        EXPECT_EQ(qRed(column.pixel(0, y)), expected[size_t(y)]) << y;
}

TEST(ImageEffects, BlurMatchesStraightforwardFormOnAwkwardSizes)
{
    struct Size {
        int w;
        int h;
    };
    // Widths and heights around the internal strip and band sizes, smaller than the radius, and 1.
    for (const Size s : {Size{1, 1}, Size{3, 70}, Size{70, 3}, Size{37, 23}, Size{65, 33}, Size{129, 17}}) {
        // 5 and 40 are the smallest and largest sigma that bloom uses. At 40 the box reaches 39
        // whole pixels to each side, further than several of these images are wide or high.
        for (double sigma : {5.0, 13.7, 40.0}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " sigma " << sigma);
            // The seed depends only on the size, so the three sigmas blur the same picture.
            const QImage in = random_rgb(s.w, s.h, quint32(s.w * 1000 + s.h));
            EXPECT_EQ(gaussian_blur(in, sigma), reference_blur(in, sigma));
        }
    }
}

TEST(ImageEffects, PipelineMatchesStraightforwardFormOnAwkwardSizes)
{
    struct Case {
        int w;
        int h;
        EffectValues values;
    };
    // Sizes around the internal strip and band sizes, smaller than the blur radius, and large enough
    // to be split over threads; every step on, and bloom alone at both ends of its range.
    const EffectValues all{
        .saturation = 35, .contrast = 7, .brightness = -8, .bloom = 50, .red = 12, .green = -7, .blue = 20};
    // Noise stays unset in these cases because random grain cannot be compared byte for byte.
    // Bloom 1 and 100 lead to sigma 5 and 40.
    const Case cases[] = {
        {1, 1, all},    {63, 65, all},          {65, 2, all},
        {130, 70, all}, {97, 33, {.bloom = 1}}, {97, 33, {.saturation = -40, .bloom = 100, .red = -100}},
        {560, 400, all}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const QImage in = random_rgb(c.w, c.h, quint32(c.w * 7 + c.h));
        EXPECT_EQ(apply_effects_to_image(in, c.values), reference_pipeline(in, c.values));
    }
}

TEST(ImageEffects, EveryVectorWidthGivesTheSameBytes)
{
    // 0 is the portable code, 256 AVX2, 512 AVX-512 (each where this processor has it).
    const QImage in = random_rgb(131, 77, 21);
    const QImage expected = reference_blur(in, 17.0);
    // The checks are EXPECT and not ASSERT, so a mismatch at one width still lets the loop go on
    // and reach the line that sets the width again.
    for (int bits : {0, 256, 512}) {
        set_effect_vector_width(bits);
        EXPECT_EQ(gaussian_blur(in, 17.0), expected) << bits;
        EXPECT_EQ(gaussian_blur(in, 40.0), reference_blur(in, 40.0)) << bits;
    }
    // The chosen width stays in force after the blur calls, so it is set to 512 here for the tests
    // that follow.
    set_effect_vector_width(512);
}

TEST(ImageEffects, ResultDoesNotDependOnThreadCount)
{
    // Large enough to be split across threads.
    const QImage in = random_rgb(721, 403, 11);
    const EffectValues values{.saturation = 35, .contrast = -6, .brightness = 4, .bloom = 60, .red = 3, .blue = -9};
    QImage one;
    {
        // The inner scope ends the limit before the next one begins.
        ThreadLimit limit(1);
        one = apply_effects_to_image(in, values);
    }
    QImage many;
    {
        ThreadLimit limit(4);
        many = apply_effects_to_image(in, values);
    }
    EXPECT_EQ(one, many);
    // A third run, after the destructor has passed 0, must give the same bytes as well.
    EXPECT_EQ(apply_effects_to_image(in, values), one);
}

TEST(ImageEffects, BloomOnAPictureUsesTheBlurScreenAndBlend)
{
    const QImage in = random_rgb(40, 30, 5);
    // 0.4 * 70 = 28 lies between the sigma limits, and 70 / 140 = 0.5 between the alpha limits, so
    // neither formula is clamped here.
    const QImage glow = reference_blur(in, 0.4 * 70);
    const QImage out = apply_effects_to_image(in, {.bloom = 70});
    const float alpha = float(70.0 / 140.0);
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < in.width(); ++x) {
            const QRgb s = in.pixel(x, y);
            const QRgb g = glow.pixel(x, y);
            const QRgb o = out.pixel(x, y);
            const int sv[3] = {qRed(s), qGreen(s), qBlue(s)};
            const int gv[3] = {qRed(g), qGreen(g), qBlue(g)};
            const int ov[3] = {qRed(o), qGreen(o), qBlue(o)};
            for (int c = 0; c < 3; ++c) {
                // The product is divided last, in integers. Since the part taken from 255 is at
                // most 255 - sv[c], the screen value is never darker than the source; a black glow
                // leaves the source unchanged.
                const int screen = 255 - ((255 - sv[c]) * (255 - gv[c])) / 255;
                ASSERT_EQ(ov[c], ref_blend(alpha, screen, sv[c])) << x << "," << y << " channel " << c;
            }
        }
}

// ---------------------------------------------------------------------------------------------------
// Values.

TEST(ImageEffects, ClampEffectValues)
{
    const QMap<QString, double> clamped = clamp_effect_values(QMap<QString, double>{{u"saturation"_s, 250},
                                                                                    {u"noise"_s, -5},
                                                                                    {u"contrast"_s, -30},
                                                                                    {u"brightness"_s, 4.5},
                                                                                    {u"bloom"_s, 101},
                                                                                    {u"red"_s, -100.5},
                                                                                    {u"green"_s, qQNaN()}});
    // Seven keys go in and seven come out: a key that was not given is not added with a default.
    EXPECT_EQ(clamped.size(), 7);
    EXPECT_EQ(clamped[u"saturation"_s], 100);
    EXPECT_EQ(clamped[u"noise"_s], 0);
    EXPECT_EQ(clamped[u"contrast"_s], -10);
    EXPECT_EQ(clamped[u"brightness"_s], 4.5);
    EXPECT_EQ(clamped[u"bloom"_s], 100);
    EXPECT_EQ(clamped[u"red"_s], -100);
    EXPECT_EQ(clamped[u"green"_s], 0); // not a number: no change
    EXPECT_FALSE(clamped.contains(u"blue"_s));

    // An unknown key is an error rather than being ignored, and the next line shows that keys are
    // case-sensitive.
    EXPECT_THROW(clamp_effect_values(QMap<QString, double>{{u"sharpness"_s, 1}}), std::invalid_argument);
    EXPECT_THROW(EffectValues::from_map({{u"Saturation"_s, 1}}), std::invalid_argument);

    const EffectValues v = clamp_effect_values(EffectValues{.saturation = -300, .contrast = 11, .blue = 7});
    EXPECT_EQ(v, (EffectValues{.saturation = -100, .contrast = 10, .blue = 7}));
    // The map form must carry each field under its own key, or this round trip would lose or swap
    // a value.
    EXPECT_EQ(EffectValues::from_map(v.to_map()), v);

    std::vector<std::string_view> keys;
    for (const EffectRange &row : EFFECT_RANGES)
        keys.push_back(row.key);
    // Comparing vectors pins the order of the table as well as its names, so reordering the rows
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"saturation", "noise", "contrast", "brightness", "bloom", "red",
                                                   "green", "blue"}));
}

// ---------------------------------------------------------------------------------------------------
// Files.

namespace {

// Two frames of 4x2, red then blue, through giflib directly.
void write_two_frame_gif(const QString &path)
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &error);
    // ASSERT macros need a function returning void. A failure returns from this helper alone, so
    // the calling test goes on to its next statement.
    ASSERT_NE(gif, nullptr);
    GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
    ColorMapObject *map = GifMakeMapObject(2, colours);
    // The screen descriptor has to be written before the first image. giflib keeps its own copy of
    // the colour map, which is why the map made here is freed separately below.
    EGifPutScreenDesc(gif, 4, 2, 1, 0, map);
    for (GifPixelType index : {GifPixelType(0), GifPixelType(1)}) {
        // With no local colour map, the frame uses the global one, where index 0 is red and 1 is
        // blue.
        EGifPutImageDesc(gif, 0, 0, 4, 2, false, nullptr);
        GifPixelType line[4] = {index, index, index, index};
        EGifPutLine(gif, line, 4);
        EGifPutLine(gif, line, 4);
    }
    GifFreeMapObject(map);
    // Closing writes the GIF trailer and releases the handle; until then the file is incomplete.
    EGifCloseFile(gif, &error);
}

} // namespace

TEST(ImageEffects, ApplyEffectsWritesEveryFormatFromItsExtension)
{
    QTemporaryDir dir;
    QImage in(6, 4, QImage::Format_RGB888);
    // The factor 10 keeps red and green in range, since 23 * 10 = 230. The 24 different colours
    // fit into a GIF palette of 256, which is why GIF can count as lossless below.
    for (int i = 0; i < 24; ++i)
        in.setPixel(i % 6, i / 6, qRgb(i * 10, 255 - i * 10, (i * 37) % 256));
    const QString input = dir.filePath(u"in.png"_s);
    ASSERT_TRUE(in.save(input));

    struct Case {
        QString ext;
        QByteArray format;
        bool lossless;
    };
    for (const Case &c : {Case{u".png"_s, "png", true}, Case{u".bmp"_s, "bmp", true}, Case{u".tif"_s, "tiff", true},
                          Case{u".TIFF"_s, "tiff", true}, Case{u".gif"_s, "gif", true}, Case{u".jpg"_s, "jpeg", false},
                          Case{u".jpeg"_s, "jpeg", false}}) {
        SCOPED_TRACE(c.ext.toStdString());
        // The folders out and nested do not exist on the first round, so apply_effects has to
        // create them.
        const QString output = dir.filePath(u"out/nested/result"_s + c.ext);
        apply_effects(input, output, {.brightness = -10});
        QImageReader reader(output);
        // Makes the reader judge by the bytes in the file. Going by the extension would hide a
        // file written in the wrong format.
        reader.setDecideFormatFromContent(true);
        EXPECT_EQ(reader.format(), c.format);
        const QImage back = read_back(output).convertToFormat(QImage::Format_RGB888);
        ASSERT_EQ(back.size(), in.size());
        const QImage expected = apply_effects_to_image(in, {.brightness = -10});
        // JPEG changes pixels, so for it only the format and the size are checked in this loop.
        if (c.lossless) {
            EXPECT_EQ(back, expected);
        }
    }

    // JPEG: the encoder's default quality, 75.
    const QString jpeg = dir.filePath(u"q.jpg"_s);
    // With no effects set and a lossless PNG as input, the encoder receives exactly the pixels of
    // in. The file can then be compared byte for byte with a direct encoding.
    apply_effects(input, jpeg, {});
    QByteArray at75;
    QBuffer buffer(&at75);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(75);
    ASSERT_TRUE(writer.write(in));
    QFile written(jpeg);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), at75);
}

TEST(ImageEffects, ApplyEffectsConvertsSourcesToRgb)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(u"out.png"_s);

    // Alpha is dropped, not composited: a fully transparent pixel keeps its stored colour.
    QImage rgba(2, 1, QImage::Format_ARGB32);
    // ARGB32 stores colour without multiplying it by alpha, so the colour survives in the file
    // even at alpha 0.
    rgba.setPixel(0, 0, qRgba(10, 20, 30, 0));
    rgba.setPixel(1, 0, qRgba(200, 100, 50, 128));
    const QString rgba_path = dir.filePath(u"alpha.png"_s);
    ASSERT_TRUE(rgba.save(rgba_path));
    apply_effects(rgba_path, out);
    QImage back = read_back(out);
    EXPECT_FALSE(back.hasAlphaChannel());
    EXPECT_EQ(back.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(back.pixel(1, 0), qRgb(200, 100, 50));

    // Grey and palette images are expanded.
    QImage grey(2, 1, QImage::Format_Grayscale8);
    grey.setPixel(0, 0, qRgb(40, 40, 40));
    grey.setPixel(1, 0, qRgb(220, 220, 220));
    const QString grey_path = dir.filePath(u"grey.png"_s);
    ASSERT_TRUE(grey.save(grey_path));
    // Raising red alone shows that grey became three separate channels: 40 turns into 50, 40, 40.
    apply_effects(grey_path, out, {.red = 10});
    back = read_back(out);
    EXPECT_EQ(back.pixel(0, 0), qRgb(50, 40, 40));
    EXPECT_EQ(back.pixel(1, 0), qRgb(230, 220, 220));

    QImage palette(2, 1, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(1, 2, 3), qRgb(250, 0, 5)});
    // For an indexed image setPixel takes a palette index, not a colour. The indices run against
    // the table order, so mixing up index and position would be noticed.
    palette.setPixel(0, 0, 1);
    palette.setPixel(1, 0, 0);
    const QString palette_path = dir.filePath(u"palette.png"_s);
    ASSERT_TRUE(palette.save(palette_path));
    apply_effects(palette_path, out);
    back = read_back(out);
    EXPECT_EQ(back.pixel(0, 0), qRgb(250, 0, 5));
    EXPECT_EQ(back.pixel(1, 0), qRgb(1, 2, 3));

    // A multi-frame GIF contributes its first frame.
    const QString animated = dir.filePath(u"two.gif"_s);
    write_two_frame_gif(animated);
    apply_effects(animated, out);
    back = read_back(out);
    EXPECT_EQ(back.size(), QSize(4, 2));
    // The last pixel of the frame is red; had the second frame been used, it would be blue.
    EXPECT_EQ(back.pixel(3, 1), qRgb(255, 0, 0));
}

TEST(ImageEffects, ApplyEffectsFailures)
{
    QTemporaryDir dir;
    const QString input = dir.filePath(u"in.png"_s);
    ASSERT_TRUE(solid(3, 3, qRgb(1, 2, 3)).save(input));

    EXPECT_THROW(apply_effects(dir.filePath(u"missing.png"_s), dir.filePath(u"o.png"_s)), Error);
    const QString garbage = dir.filePath(u"garbage.png"_s);
    QFile g(garbage);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write("not an image");
    // Closing flushes the text to disk before apply_effects opens the file.
    g.close();
    EXPECT_THROW(apply_effects(garbage, dir.filePath(u"o.png"_s)), Error);
    // A try block is used because the message matters too: it must name the extension that was
    // refused. FAIL returns from the test and does not throw, so the handler cannot swallow it.
    try {
        apply_effects(input, dir.filePath(u"o.webp"_s));
        FAIL() << "no error for .webp";
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find(".webp"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(u"o.webp"_s)));
    // The extension must be refused before the output folder is made, so a failed call leaves no
    // empty folder behind.
    EXPECT_THROW(apply_effects(input, dir.filePath(u"new/o.xcf"_s)), Error);
    EXPECT_FALSE(QDir(dir.filePath(u"new"_s)).exists());
    // A file where the output folder should be.
    EXPECT_THROW(apply_effects(input, dir.filePath(u"in.png/o.png"_s)), Error);
}
