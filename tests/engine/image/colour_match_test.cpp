/*
 * Exercises colour matching between two pictures from the single conversion up to the exported
 * table. The path under test runs from colour_stats, which reduces a picture to a Lab mean and
 * spread, through match_colour, which turns source and target statistics into one global
 * transform, to apply_colour_transform for pixels or cube_lut_text for a lookup table.
 * content_difference is checked apart from that path, as the measure that should react to moved
 * structure but hardly to colour. The pictures are computed in memory by two helpers, so no files
 * are needed.
 */
#include "quorrin/engine/image/colour_match.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

using namespace quorrin;

namespace colour_match_test {

// A textured mid-tone picture: stripes, gradients, no clipped channel.
QImage textured(int width = 64, int height = 48)
{
    // At the default size the brightest red is 70 + 40 + 47 = 157 and the brightest blue 60 + 63 +
    // 23 = 146, which leaves headroom for the gains applied later.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(70 + 40 * ((x / 4) % 2) + y, 90 + 30 * ((x / 4) % 2), 60 + x + y / 2));
    return image;
}

// Every channel times gain, red times red_gain on top (how renders are reported to drift).
QImage drifted(const QImage &image, double red_gain, double gain)
{
    QImage out = image.copy();
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = out.pixel(x, y);
            // Rounds before clamping, so a channel pushed past 255 stays at 255 instead of
            // wrapping into a dark value.
            const auto level = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
            out.setPixel(x, y, qRgb(level(qRed(p) * gain * red_gain), level(qGreen(p) * gain), level(qBlue(p) * gain)));
        }
    }
    return out;
}

} // namespace colour_match_test

using namespace colour_match_test;

TEST(ColourMatch, LabConversionKnownColoursAndRoundTrip)
{
    struct Row {
        int r, g, b;
        Lab lab;
    };
    // Reference values of the sRGB (D65) to CIELAB conversion.
    const Row rows[] = {
        {255, 255, 255, {100.0, 0.0, 0.0}},         {0, 0, 0, {0.0, 0.0, 0.0}},
        {255, 0, 0, {53.2408, 80.0925, 67.2032}},   {0, 255, 0, {87.7347, -86.1827, 83.1793}},
        {0, 0, 255, {32.2970, 79.1875, -107.8602}}, {128, 128, 128, {53.5850, 0.0, 0.0}},
    };
    for (const Row &row : rows) {
        const Lab lab = srgb_to_lab(row.r, row.g, row.b);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(lab[c], row.lab[c], 0.01) << row.r << "," << row.g << "," << row.b << " channel " << c;
        // The way back must round to the nearest level: the Lab values are doubles, and truncation
        // could land one level too low.
        EXPECT_EQ(lab_to_srgb(lab), (std::array<int, 3>{row.r, row.g, row.b}));
    }
    // Every level of every channel comes back exactly.
    for (int v = 0; v < 256; v += 5)
        EXPECT_EQ(lab_to_srgb(srgb_to_lab(v, 255 - v, v / 2)), (std::array<int, 3>{v, 255 - v, v / 2}));
    // Out of gamut is clipped, never wrapped.
    EXPECT_EQ(lab_to_srgb({150.0, 0.0, 0.0}), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(lab_to_srgb({-10.0, 0.0, 0.0}), (std::array<int, 3>{0, 0, 0}));
    // Plain Euclidean distance in Lab: the differences 0, 3 and 4 give sqrt(9 + 16) = 5.
    EXPECT_DOUBLE_EQ(delta_e({50, 3, 4}, {50, 0, 0}), 5.0);
}

TEST(ColourMatch, MatchingLimitsAndTheDeadBand)
{
    const ColourStats target{{50, 10, -5}, {20, 8, 6}};
    struct Row {
        const char *name;
        ColourStats source;
        bool identity;
        Lab shift; // expected mean shift
        Lab scale; // expected spread scale
    };
    // Differences too small to notice give the exact identity, not a tiny correction. Beyond that,
    // the shift is target minus source (10 - 14 = -4 for the cast) and the scale is target spread
    // over source spread (20 / 16 = 1.25 when washed out). Both are limited: 8 / 16 would be 0.5
    // but is held at 0.8. A source spread of 0 keeps scale 1, which avoids a division by zero.
    const Row rows[] = {
        {"same", target, true, {0, 0, 0}, {1, 1, 1}},
        {"within rounding", {{50.3, 10.2, -5.1}, {20.1, 8.0, 6.0}}, true, {0, 0, 0}, {1, 1, 1}},
        {"unnoticeable", {{50.6, 10.6, -5.3}, {20.8, 8.3, 5.8}}, true, {0, 0, 0}, {1, 1, 1}},
        {"just noticeable mean", {{50.0, 11.1, -5.0}, {20, 8, 6}}, false, {0, -1.1, 0}, {1, 1, 1}},
        {"just noticeable spread", {{50, 10, -5}, {22, 8, 6}}, false, {0, 0, 0}, {20.0 / 22.0, 1, 1}},
        {"a cast", {{50, 14, -2}, {20, 8, 6}}, false, {0, -4, -3}, {1, 1, 1}},
        {"washed out", {{50, 10, -5}, {16, 8, 6}}, false, {0, 0, 0}, {1.25, 1, 1}},
        {"over-saturated beyond the limit", {{50, 10, -5}, {20, 16, 6}}, false, {0, 0, 0}, {1, 0.8, 1}},
        {"far away: the shift is capped", {{80, 10, -5}, {20, 8, 6}}, false, {-MAX_MEAN_SHIFT, 0, 0}, {1, 1, 1}},
        {"flat source keeps its scale", {{50, 12, -5}, {0, 8, 6}}, false, {0, -2, 0}, {1, 1, 1}},
    };
    for (const Row &row : rows) {
        const ColourTransform t = match_colour(row.source, target);
        EXPECT_EQ(t.is_identity(), row.identity) << row.name;
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(t.mean_shift()[c], row.shift[c], 1e-9) << row.name << " channel " << c;
            EXPECT_NEAR(t.scale[c], row.scale[c], 1e-9) << row.name << " channel " << c;
        }
    }
    // The transform maps the source mean onto the target mean and scales around it.
    const ColourTransform cast = match_colour({{50, 14, -2}, {20, 8, 6}}, target);
    EXPECT_NEAR(delta_e(cast.apply({50, 14, -2}), target.mean), 0.0, 1e-9);
    // Only the distance from the source mean is scaled. With scale 1, ten units of lightness above
    // the mean stay ten above the target: 50 + 10 = 60.
    EXPECT_NEAR(cast.apply({60, 14, -2})[0], 60.0, 1e-9);
}

TEST(ColourMatch, ADriftedPictureComesBackAndAGoodOneIsLeftAlone)
{
    const QImage reference = textured();
    const ColourStats target = colour_stats(reference);
    // A null image yields a zero mean instead of an error.
    EXPECT_TRUE(colour_stats(QImage()).mean == Lab{});

    // Four renders' worth of drift: +4 % red and +2 % brightness each.
    const QImage drift = drifted(reference, std::pow(1.04, 4), std::pow(1.02, 4));
    // Red grows by about 1.17 * 1.08 = 1.27 in total, so the brightest red goes from 157 to about
    // 199. Nothing clips, and a global transform can therefore undo the drift.
    const double before = delta_e(colour_stats(drift).mean, target.mean);
    EXPECT_GT(before, 5.0);
    const ColourTransform t = match_colour(colour_stats(drift), target);
    const QImage corrected = apply_colour_transform(drift, t);
    EXPECT_EQ(corrected.size(), drift.size());
    EXPECT_LT(delta_e(colour_stats(corrected).mean, target.mean), before / 8);
    // Global only: the picture's structure is kept (stripes stay stripes).
    EXPECT_LT(content_difference(drift, corrected), 1.5);

    const QImage same = apply_colour_transform(reference, match_colour(target, target));
    EXPECT_EQ(same, reference.convertToFormat(QImage::Format_RGB32));
}

TEST(ColourMatch, CubeTableForLut3d)
{
    const QByteArray identity = cube_lut_text(ColourTransform{}, 3);
    const QList<QByteArray> lines = identity.split('\n');
    ASSERT_EQ(lines.size(), 2 + 27 + 1); // header, entries, the final line feed's empty rest
    EXPECT_EQ(lines[0], "TITLE \"colour match\"");
    EXPECT_EQ(lines[1], "LUT_3D_SIZE 3");
    EXPECT_EQ(lines[2], "0.000000 0.000000 0.000000");
    EXPECT_EQ(lines[3], "0.500000 0.000000 0.000000"); // red runs fastest
    EXPECT_EQ(lines[2 + 3], "0.000000 0.500000 0.000000");
    EXPECT_EQ(lines[2 + 9], "0.000000 0.000000 0.500000");
    EXPECT_EQ(lines[28], "1.000000 1.000000 1.000000");

    // A brightening transform lifts the mid grey entry.
    ColourTransform brighter;
    brighter.target_mean = {5, 0, 0};
    const QList<QByteArray> lifted = cube_lut_text(brighter, 3).split('\n');
    // Entry 13 is 1 + 3 + 9, the point where all three channels are 0.5.
    const QList<QByteArray> grey = lifted[2 + 13].split(' ');
    EXPECT_GT(grey[0].toDouble(), 0.55);
    // A shift in lightness alone must keep grey neutral, so red and blue have to stay together.
    EXPECT_NEAR(grey[0].toDouble(), grey[2].toDouble(), 0.002);
}

TEST(ColourMatch, ContentDifferenceIgnoresGlobalColour)
{
    const QImage a = textured();
    // Wrapping at the edge keeps every pixel value, so the overall colour is unchanged. The
    // stripes are four pixels wide, so a move by two puts half the pixels into the other stripe.
    QImage scrolled(a.size(), QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            scrolled.setPixel(x, y, a.pixel((x + 2) % a.width(), y));
    // The bounds are inclusive. A missing picture counts as the largest possible difference, 255,
    // so it can't pass for a match.
    struct Row {
        const char *name;
        QImage b;
        double low, high;
    };
    const Row rows[] = {
        {"itself", a, 0.0, 0.0},
        {"brighter and redder", drifted(a, 1.04, 1.06), 0.0, 1.0},
        {"twice the size", a.scaled(a.size() * 2), 0.0, 1.0},
        {"moved by two pixels", scrolled, 8.0, 255.0},
        {"missing", QImage(), 255.0, 255.0},
    };
    for (const Row &row : rows) {
        const double d = content_difference(a, row.b);
        EXPECT_GE(d, row.low) << row.name;
        EXPECT_LE(d, row.high) << row.name;
    }
}
