/*
 * Matches the colours of one picture to another by shifting and scaling each Lab channel. Sampled
 * statistics of both pictures become a bounded transform, which is then applied to pixels directly
 * or written out as a 3D lookup table through the same Lab conversion. A separate measure compares
 * the content of two pictures by brightness, with differences in overall level and contrast taken
 * out. Pictures are brought to RGB32 first, because the loops read scan lines as QRgb.
 */
#include "quorrin/engine/image/colour_match.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorrin {

namespace {

// Reference white, with Y taken as 1. Dividing by it puts white at about L 100 with a and b near
// 0.
constexpr double WHITE_X = 0.95047;
constexpr double WHITE_Z = 1.08883;
constexpr double EPSILON = 216.0 / 24389.0; // (6/29)^3
constexpr double KAPPA = 24389.0 / 27.0;    // (29/3)^3
constexpr int MAX_SAMPLES = 65536;

double srgb_to_linear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Filled once, on first use. It covers whole 8-bit values only; the lookup table's grid needs
// values in between and calls srgb_to_linear itself.
const std::array<double, 256> &linear_table()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = srgb_to_linear(i / 255.0);
        return t;
    }();
    return table;
}

// Cube root with a straight line near black, where the root would be too steep. Both branches give
// 6/29 at EPSILON, so there is no jump.
double lab_f(double t)
{
    return t > EPSILON ? std::cbrt(t) : (KAPPA * t + 16.0) / 116.0;
}

// Testing the cube against EPSILON is the same as testing t against 6/29, the point where lab_f
// changes branch.
double lab_f_inverse(double t)
{
    const double cube = t * t * t;
    return cube > EPSILON ? cube : (116.0 * t - 16.0) / KAPPA;
}

Lab linear_to_lab(double r, double g, double b)
{
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / WHITE_X;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / WHITE_Z;
    const double fx = lab_f(x);
    const double fy = lab_f(y);
    const double fz = lab_f(z);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// sRGB in 0..1 per channel, clamped (out-of-gamut colours are clipped, as a picture has to be).
std::array<double, 3> lab_to_unit_srgb(const Lab &lab)
{
    // fy has to come first: a and b are stored as differences from it.
    const double fy = (lab[0] + 16.0) / 116.0;
    const double x = lab_f_inverse(fy + lab[1] / 500.0) * WHITE_X;
    const double y = lab_f_inverse(fy);
    const double z = lab_f_inverse(fy - lab[2] / 200.0) * WHITE_Z;
    const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    return {std::clamp(linear_to_srgb(std::max(0.0, r)), 0.0, 1.0),
            std::clamp(linear_to_srgb(std::max(0.0, g)), 0.0, 1.0),
            std::clamp(linear_to_srgb(std::max(0.0, b)), 0.0, 1.0)};
}

// Grid spacing that keeps a picture to roughly MAX_SAMPLES samples. 1920 x 1080 is 2073600 pixels,
// 31.6 times the limit; the root is 5.6, so the step is 6 and 320 x 180 = 57600 pixels are read.
// The product is taken in 64 bits because large pictures would overflow an int.
int sample_step(const QImage &image)
{
    const qint64 pixels = qint64(image.width()) * image.height();
    return std::max(1, int(std::ceil(std::sqrt(double(pixels) / MAX_SAMPLES))));
}

QImage as_rgb32(const QImage &image)
{
    return image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
}

double luma(QRgb p)
{
    return 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p);
}

} // namespace

Lab srgb_to_lab(int r, int g, int b)
{
    const auto &table = linear_table();
    return linear_to_lab(table[size_t(std::clamp(r, 0, 255))], table[size_t(std::clamp(g, 0, 255))],
                         table[size_t(std::clamp(b, 0, 255))]);
}

std::array<int, 3> lab_to_srgb(const Lab &lab)
{
    const std::array<double, 3> unit = lab_to_unit_srgb(lab);
    return {int(std::lround(unit[0] * 255.0)), int(std::lround(unit[1] * 255.0)), int(std::lround(unit[2] * 255.0))};
}

// Straight-line distance in Lab.
double delta_e(const Lab &a, const Lab &b)
{
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

ColourStats colour_stats(const QImage &source)
{
    ColourStats stats;
    if (source.isNull())
        return stats;
    const QImage image = as_rgb32(source);
    const int step = sample_step(image);
    Lab sum{};
    Lab square{};
    qint64 count = 0;
    // Starting half a step in centres the grid instead of favouring the top and left edges.
    for (int y = step / 2; y < image.height(); y += step) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = step / 2; x < image.width(); x += step) {
            const Lab lab = srgb_to_lab(qRed(line[x]), qGreen(line[x]), qBlue(line[x]));
            for (size_t c = 0; c < 3; ++c) {
                sum[c] += lab[c];
                square[c] += lab[c] * lab[c];
            }
            ++count;
        }
    }
    // A very thin picture can miss the grid: at 1 x 10000000 the step is 13 and the first column
    // read would be 6. The default statistics are returned rather than dividing by zero.
    if (count == 0)
        return stats;
    for (size_t c = 0; c < 3; ++c) {
        stats.mean[c] = sum[c] / double(count);
        // Standard deviation as the mean of squares less the squared mean. Rounding can make that
        // slightly negative for a flat channel, hence the floor at 0.
        stats.spread[c] = std::sqrt(std::max(0.0, square[c] / double(count) - stats.mean[c] * stats.mean[c]));
    }
    return stats;
}

// The comparison is exact; match_colour writes exact identity values for negligible changes so
// that it succeeds.
bool ColourTransform::is_identity() const
{
    return mean_shift() == Lab{0.0, 0.0, 0.0} && scale == Lab{1.0, 1.0, 1.0};
}

Lab ColourTransform::mean_shift() const
{
    return {target_mean[0] - source_mean[0], target_mean[1] - source_mean[1], target_mean[2] - source_mean[2]};
}

// Scales the distance from the source mean, then re-centres on the target mean: with means 50 and
// 55 and scale 1.2, 60 becomes 55 + 1.2 * 10 = 67.
Lab ColourTransform::apply(const Lab &in) const
{
    Lab out{};
    for (size_t c = 0; c < 3; ++c)
        out[c] = target_mean[c] + scale[c] * (in[c] - source_mean[c]);
    return out;
}

ColourTransform match_colour(const ColourStats &source, const ColourStats &target)
{
    ColourTransform t;
    t.source_mean = source.mean;
    t.target_mean = target.mean;
    // A flat channel (no spread) has nothing to scale; the mean still moves.
    for (size_t c = 0; c < 3; ++c) {
        if (source.spread[c] > 1e-6 && target.spread[c] > 1e-6)
            t.scale[c] = std::clamp(target.spread[c] / source.spread[c], 1.0 / MAX_SPREAD_SCALE, MAX_SPREAD_SCALE);
    }
    Lab shift = t.mean_shift();
    const double length = std::hypot(shift[0], shift[1], shift[2]);
    // The whole vector is shortened, not each channel, so the direction of the shift is kept: one
    // twice too long is halved in all three channels. The shift is derived from the means, so the
    // limit is stored by moving target_mean.
    if (length > MAX_MEAN_SHIFT) {
        for (double &component : shift)
            component *= MAX_MEAN_SHIFT / length;
        for (size_t c = 0; c < 3; ++c)
            t.target_mean[c] = t.source_mean[c] + shift[c];
    }
    const bool negligible_shift = std::hypot(shift[0], shift[1], shift[2]) < NEGLIGIBLE_CHANGE;
    bool negligible_scale = true;
    // Scale error times spread is how far a colour one spread from the mean would move: scale 1.1
    // with spread 2 moves it 0.2.
    for (size_t c = 0; c < 3; ++c)
        negligible_scale = negligible_scale && std::abs(t.scale[c] - 1.0) * source.spread[c] < NEGLIGIBLE_CHANGE;
    if (negligible_shift && negligible_scale) {
        t.target_mean = t.source_mean;
        t.scale = {1.0, 1.0, 1.0};
    }
    return t;
}

QImage apply_colour_transform(const QImage &source, const ColourTransform &transform)
{
    QImage image = as_rgb32(source);
    // Skips the trip through Lab and back. copy() gives the result its own pixels, and a null
    // picture stays null.
    if (image.isNull() || transform.is_identity())
        return image.copy();
    QImage out(image.size(), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const std::array<int, 3> rgb =
                lab_to_srgb(transform.apply(srgb_to_lab(qRed(in[x]), qGreen(in[x]), qBlue(in[x]))));
            line[x] = qRgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    return out;
}

QByteArray cube_lut_text(const ColourTransform &transform, int size)
{
    // At least 2 points, since the grid divides by size - 1.
    size = std::clamp(size, 2, 256);
    QByteArray out;
    out.reserve(size * size * size * 24 + 64);
    out += "TITLE \"colour match\"\nLUT_3D_SIZE " + QByteArray::number(size) + "\n";
    const double last = double(size - 1);
    // Red has to vary fastest and blue slowest, the row order of the .cube format. For size 2 the
    // rows start with (0,0,0), (1,0,0), (0,1,0).
    for (int b = 0; b < size; ++b) {
        for (int g = 0; g < size; ++g) {
            for (int r = 0; r < size; ++r) {
                const Lab lab =
                    linear_to_lab(srgb_to_linear(r / last), srgb_to_linear(g / last), srgb_to_linear(b / last));
                const std::array<double, 3> rgb = lab_to_unit_srgb(transform.apply(lab));
                out += QByteArray::number(rgb[0], 'f', 6) + ' ' + QByteArray::number(rgb[1], 'f', 6) + ' ' +
                       QByteArray::number(rgb[2], 'f', 6) + '\n';
            }
        }
    }
    return out;
}

// Mean absolute brightness difference after b is fitted to a's mean and spread. Values 100, 200
// against 10, 20 have means 150 and 15 and spreads 50 and 5; the gain of 10 maps b onto a, giving
// 0. The result is in a's brightness scale, so swapping the pictures can change it.
double content_difference(const QImage &a_source, const QImage &b_source)
{
    constexpr double DIFFERENT = 255.0;
    if (a_source.isNull() || b_source.isNull())
        return DIFFERENT;
    const QImage a = as_rgb32(a_source);
    QImage b = as_rgb32(b_source);
    // Both pictures are read at the same coordinates, so b takes a's size even if its proportions
    // change.
    if (b.size() != a.size())
        b = b.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int step = sample_step(a);
    std::vector<double> ya;
    std::vector<double> yb;
    for (int y = step / 2; y < a.height(); y += step) {
        const auto *la = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = step / 2; x < a.width(); x += step) {
            ya.push_back(luma(la[x]));
            yb.push_back(luma(lb[x]));
        }
    }
    if (ya.empty())
        return DIFFERENT;
    const auto mean_spread = [](const std::vector<double> &v) {
        double sum = 0;
        double square = 0;
        for (const double value : v) {
            sum += value;
            square += value * value;
        }
        const double mean = sum / double(v.size());
        return std::pair{mean, std::sqrt(std::max(0.0, square / double(v.size()) - mean * mean))};
    };
    const auto [mean_a, spread_a] = mean_spread(ya);
    const auto [mean_b, spread_b] = mean_spread(yb);
    // A flat b has no contrast to stretch. With gain 0 it counts as a's mean throughout, so the
    // result is a's own average deviation, or about 0 if a is flat too.
    const double gain = spread_b > 1e-6 ? spread_a / spread_b : 0.0;
    double total = 0;
    for (size_t i = 0; i < ya.size(); ++i)
        total += std::abs(ya[i] - (mean_a + gain * (yb[i] - mean_b)));
    return total / double(ya.size());
}

} // namespace quorrin
