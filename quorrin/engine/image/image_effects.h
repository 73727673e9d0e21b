#pragma once

#include <QImage>
#include <QMap>
#include <QString>

#include <array>
#include <string_view>

// The image effects: their values and ranges, and the pipeline that applies them to an image or a
// file. Image files on their own are in image_io.h, the pixel kernels in effect_kernels.h and the
// threads in worker_pool.h.

namespace quorrin {

struct EffectRange {
    std::string_view key;
    double lower;
    double upper;
};

// One row per effect. The order is significant: value maps are built, settings written and preset
// names composed in this order.
inline constexpr std::array<EffectRange, 8> EFFECT_RANGES{{
    {"saturation", -100, 100},
    {"noise", 0, 100},
    {"contrast", -10, 10},
    {"brightness", -10, 10},
    {"bloom", 0, 100},
    {"red", -100, 100},
    {"green", -100, 100},
    {"blue", -100, 100},
}};

// The eight effect values; 0 means "no change" for each. Use designated initialisers to pass them by
// name: apply_effects(in, out, {.saturation = 20, .bloom = 50}).
struct EffectValues {
    double saturation = 0;
    double noise = 0;
    double contrast = 0;
    double brightness = 0;
    double bloom = 0;
    double red = 0;
    double green = 0;
    double blue = 0;

    // Value of a key of EFFECT_RANGES; throws std::invalid_argument for any other key.
    double value(std::string_view key) const;
    double &value(std::string_view key);
    // Missing keys count as 0; keys outside EFFECT_RANGES throw std::invalid_argument.
    static EffectValues from_map(const QMap<QString, double> &values);
    // All eight keys.
    QMap<QString, double> to_map() const;

    bool operator==(const EffectValues &) const = default;
};

// Each value clamped into its row of EFFECT_RANGES, same keys. A key outside the table is a
// programming error: std::invalid_argument.
QMap<QString, double> clamp_effect_values(const QMap<QString, double> &values);
EffectValues clamp_effect_values(const EffectValues &values);

// Applies the effects in their fixed order (brightness, saturation, contrast, noise, bloom, channel
// offsets) to a copy of the image converted to 8-bit RGB, and returns that copy (Format_RGB888). The
// values are clamped first. Safe to call from any thread; the input is not modified.
QImage apply_effects_to_image(const QImage &image, const EffectValues &values = {});

// Reads the first frame of input_path, drops any alpha (not composited), applies the effects and
// writes output_path in the format its extension names, with the encoders' defaults (JPEG quality
// 75), creating the output folder. Throws quorrin::Error when anything fails; a partly written output
// is left as it is.
void apply_effects(const QString &input_path, const QString &output_path, const EffectValues &values = {});

// ---- Lower-level pieces, exposed for the tools and tests that need them.

// The blur used by bloom on an RGB888 image: three horizontal then three vertical extended-box
// passes approximating a Gaussian of the given standard deviation.
QImage gaussian_blur(const QImage &rgb888, double sigma);

// Box radius of the extended box filter for sigma, computed in single precision.
float extended_box_radius(float sigma);

// Upper bound of worker threads for one apply_effects_to_image call; 0 (the default) uses every core.
// The result never depends on this number, only the time does (tests and benchmarks set it). The
// limit is that of the shared worker pool (set_worker_thread_limit), so it holds for its other users
// too.
void set_effect_thread_limit(int threads);
// The widest vector instructions the blur may use, in bits: 512 (the default), 256 or 0 (portable code
// only); the processor's own limit applies on top. The same as set_blur_vector_width. The result is
// the same for every width; tests compare them.
void set_effect_vector_width(int bits);

} // namespace quorrin
