#include "quorrin/engine/image/image_effects.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/effect_kernels.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/image/worker_pool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// extended_box_radius, like the pixel kernels, rounds every product and sum separately in single
// precision; GCC fuses across statements whenever the target has FMA instructions, so contraction is
// switched off for such builds (see effect_kernels.cpp).
#if defined(__GNUC__) && !defined(__clang__) && defined(__FMA__)
#pragma GCC optimize("fp-contract=off")
#endif

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

constexpr int BAND_ROWS = 16; // rows per work unit of the per-pixel steps

float factor(double value)
{
    return float(std::max(0.0, 1.0 + value / 100.0));
}

QImage to_rgb888(const QImage &image)
{
    if (image.format() == QImage::Format_RGB888)
        return image;
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB888);
    // Alpha is dropped, not composited: a transparent pixel keeps the colour stored for it.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QImage out(rgba.size(), QImage::Format_RGB888);
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *s = rgba.constScanLine(y);
        uchar *d = out.scanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
        }
    }
    return out;
}

} // namespace

double EffectValues::value(std::string_view key) const
{
    return const_cast<EffectValues *>(this)->value(key);
}

double &EffectValues::value(std::string_view key)
{
    if (key == "saturation")
        return saturation;
    if (key == "noise")
        return noise;
    if (key == "contrast")
        return contrast;
    if (key == "brightness")
        return brightness;
    if (key == "bloom")
        return bloom;
    if (key == "red")
        return red;
    if (key == "green")
        return green;
    if (key == "blue")
        return blue;
    throw std::invalid_argument("Unknown image effect: " + std::string(key));
}

EffectValues EffectValues::from_map(const QMap<QString, double> &values)
{
    EffectValues out;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out.value(it.key().toStdString()) = it.value();
    return out;
}

QMap<QString, double> EffectValues::to_map() const
{
    QMap<QString, double> out;
    for (const EffectRange &row : EFFECT_RANGES)
        out.insert(QString::fromLatin1(row.key.data(), qsizetype(row.key.size())), value(row.key));
    return out;
}

namespace {
double clamp_to(const EffectRange &row, double v)
{
    // NaN is no amount at all; it means "no change" rather than poisoning every pixel.
    if (std::isnan(v))
        return 0.0;
    return std::clamp(v, row.lower, row.upper);
}
} // namespace

QMap<QString, double> clamp_effect_values(const QMap<QString, double> &values)
{
    QMap<QString, double> out;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const std::string key = it.key().toStdString();
        const auto row = std::find_if(EFFECT_RANGES.begin(), EFFECT_RANGES.end(),
                                      [&](const EffectRange &r) { return r.key == key; });
        if (row == EFFECT_RANGES.end())
            throw std::invalid_argument("Unknown image effect: " + key);
        out.insert(it.key(), clamp_to(*row, it.value()));
    }
    return out;
}

EffectValues clamp_effect_values(const EffectValues &values)
{
    EffectValues out;
    for (const EffectRange &row : EFFECT_RANGES)
        out.value(row.key) = clamp_to(row, values.value(row.key));
    return out;
}

float extended_box_radius(float sigma)
{
    const float q = sigma * sigma / 3.0f;
    const float twelve_q = 12.0f * q;
    const float big_l = std::sqrt(twelve_q + 1.0f);
    const float l = std::floor((big_l - 1.0f) / 2.0f);
    const float l1 = l + 1.0f;
    const float l1_squared = l1 * l1;
    const float three_q = 3.0f * q;
    const float numerator = (2.0f * l + 1.0f) * (l * l1 - three_q);
    const float denominator = 6.0f * (q - l1_squared);
    const float a = numerator / denominator;
    return l + a;
}

void set_effect_thread_limit(int threads)
{
    set_worker_thread_limit(threads);
}

void set_effect_vector_width(int bits)
{
    set_blur_vector_width(bits);
}

QImage gaussian_blur(const QImage &rgb888, double sigma)
{
    const QImage src = to_rgb888(rgb888);
    const int width = src.width();
    const int height = src.height();
    if (src.isNull() || width == 0 || height == 0)
        return src;
    Planes in(width, height);
    for (int y = 0; y < height; ++y)
        deinterleave(src.constScanLine(y), in.row(0, y), in.row(1, y), in.row(2, y), width);
    QImage result = pooled_rgb888(width, height);
    BlurHooks hooks;
    hooks.band_done = [&](int x0, const uint8_t *const band[3]) {
        const int n = std::min(COLUMN_BAND, width - x0);
        for (int y = 0; y < height; ++y) {
            const size_t at = size_t(y) * COLUMN_BAND;
            interleave(band[0] + at, band[1] + at, band[2] + at, result.scanLine(y) + 3 * x0, n);
        }
    };
    blur_planes(in, box_weights(extended_box_radius(float(sigma))), hooks);
    return result;
}

QImage apply_effects_to_image(const QImage &image, const EffectValues &values)
{
    const EffectValues v = clamp_effect_values(values);
    QImage src = to_rgb888(image);
    const int width = src.width();
    const int height = src.height();

    const bool do_brightness = v.brightness != 0;
    const bool do_saturation = v.saturation != 0;
    const bool do_contrast = v.contrast != 0;
    const bool do_noise = v.noise > 0;
    const bool do_bloom = v.bloom > 0;
    const int off[3] = {int(v.red), int(v.green), int(v.blue)}; // truncated toward zero
    const bool do_offsets = v.red != 0 || v.green != 0 || v.blue != 0;

    if (src.isNull() || width == 0 || height == 0 ||
        !(do_brightness || do_saturation || do_contrast || do_noise || do_bloom || do_offsets))
        return src; // implicitly shared: the caller's image stays untouched whatever happens to this one

    const float brightness_f = factor(v.brightness);
    const float saturation_f = factor(v.saturation);
    const float contrast_f = factor(v.contrast);
    const double noise_k = v.noise / 100.0;
    const double bloom_v = std::clamp(v.bloom, 0.0, 100.0);
    const float bloom_sigma = float(std::clamp(0.4 * bloom_v, 5.0, 40.0));
    const float bloom_alpha = float(std::clamp(bloom_v / 140.0, 0.25, 0.75));

    Planes planes(width, height);
    QImage result = pooled_rgb888(width, height);
    const qint64 samples = qint64(width) * height * 3;
    const int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
    const int workers = worker_count(samples, bands);
    const uint64_t noise_seed = do_noise ? entropy_seed() : 0;
    const int grey_unset = -1;
    int grey = grey_unset;

    auto for_bands = [&](const std::function<void(int y0, int y1)> &fn) {
        run_units(bands, workers, [&](int band, int) {
            const int y0 = band * BAND_ROWS;
            fn(y0, std::min(height, y0 + BAND_ROWS));
        });
    };
    // Contrast (once the mean grey is known) and noise for rows of one plane. Each row and channel
    // has its own noise stream derived from the call's seed, so the grain does not depend on how the
    // work is split.
    auto contrast_and_noise = [&](int c, int y0, int rows) {
        for (int y = y0; y < y0 + rows; ++y) {
            uint8_t *row = planes.row(c, y);
            if (do_contrast)
                contrast_row(row, width, contrast_f, grey);
            if (do_noise) {
                uint64_t seed = noise_seed + (uint64_t(y) * 3u + uint64_t(c)) * 0xD1B54A32D192ED03ull;
                Xoshiro256pp rng(splitmix64(seed));
                noise_row(row, width, noise_k, rng);
            }
        }
    };
    auto finish_plain = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int c = 0; c < 3; ++c)
                if (off[c] != 0)
                    offset_row(planes.row(c, y), planes.row(c, y), width, off[c]);
            interleave(planes.row(0, y), planes.row(1, y), planes.row(2, y), result.scanLine(y), width);
        }
    };

    // Brightness and saturation, row band by row band, and whatever can follow without a
    // whole-image result (contrast needs the mean grey of the whole image, bloom the whole picture).
    const AdjustRow adjust = adjust_row(do_brightness, do_saturation, do_contrast);
    std::atomic<uint64_t> luma_total{0};
    for_bands([&](int y0, int y1) {
        uint64_t sum = 0;
        for (int y = y0; y < y1; ++y) {
            uint8_t *r = planes.row(0, y);
            uint8_t *g = planes.row(1, y);
            uint8_t *b = planes.row(2, y);
            deinterleave(src.constScanLine(y), r, g, b, width);
            if (adjust)
                sum += adjust(r, g, b, width, brightness_f, saturation_f);
        }
        if (do_contrast) {
            luma_total.fetch_add(sum);
        } else if (!do_bloom) {
            for (int c = 0; c < 3; ++c)
                contrast_and_noise(c, y0, y1 - y0);
            finish_plain(y0, y1);
        }
    });
    if (do_contrast) {
        const double mean = double(luma_total.load()) / double(qint64(width) * height);
        // The grey is defined as the mean plus one half, truncated (the mean is never negative).
        grey = int(mean + 0.5); // NOLINT(bugprone-incorrect-roundings)
    }

    if (!do_bloom) {
        // Without bloom: contrast around the mean grey, noise, offsets.
        if (do_contrast) {
            for_bands([&](int y0, int y1) {
                for (int c = 0; c < 3; ++c)
                    contrast_and_noise(c, y0, y1 - y0);
                finish_plain(y0, y1);
            });
        }
        return result;
    }

    // With bloom: contrast and noise run on each strip of rows just before it is blurred; then the
    // blend with the glow, the offsets and the interleaved result, row band by row band.
    Planes glow(width, height);
    BlurHooks hooks;
    if (do_contrast || do_noise)
        hooks.before_rows = contrast_and_noise;
    hooks.out = &glow;
    blur_planes(planes, box_weights(extended_box_radius(bloom_sigma)), hooks);
    for_bands([&](int y0, int y1) {
        std::vector<uint8_t> mixed(size_t(width) * 3);
        uint8_t *m[3] = {mixed.data(), mixed.data() + width, mixed.data() + 2 * size_t(width)};
        for (int y = y0; y < y1; ++y) {
            for (int c = 0; c < 3; ++c)
                bloom_row(planes.row(c, y), glow.row(c, y), m[c], width, bloom_alpha, off[c]);
            interleave(m[0], m[1], m[2], result.scanLine(y), width);
        }
    });
    return result;
}

void apply_effects(const QString &input_path, const QString &output_path, const EffectValues &values)
{
    // An output type without an encoder fails before any work is done or any folder is made.
    require_writer_format(output_path);
    const QImage source = to_rgb888(read_first_frame(input_path));
    const QImage result = apply_effects_to_image(source, values);
    const QString folder = QFileInfo(output_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw Error(u"Could not create the folder %1"_s.arg(QDir::toNativeSeparators(folder)));
    write_image(result, output_path);
}

} // namespace quorrin
