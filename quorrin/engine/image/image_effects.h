#pragma once

#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

namespace quorrin {

// Extensions that count as still images, lower case with the dot. Look a file up by its lower-cased
// suffix (is_image_file does exactly that).
inline const QStringList IMAGE_EXTENSIONS = {
    QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".bmp"),
    QStringLiteral(".tif"), QStringLiteral(".tiff"), QStringLiteral(".gif"),
};

// True when the name's lower-cased extension is one of IMAGE_EXTENSIONS. Looks at the name only.
bool is_image_file(const QString &file_name);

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

// The image files directly in the folder (no recursion), sorted by lower-cased file name (stable for
// names equal in lower case), without the Image Effect tab's own "effect-test.png". A folder that does
// not exist gives an empty list.
QStringList list_images(const QString &folder);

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

// Reads the first frame of an image file in its own pixel format. Throws quorrin::Error with a
// message naming the file when it cannot be read.
QImage read_first_frame(const QString &path);

// Writes an image in the format the path's extension names (GIF through our own palette encoder),
// replacing an existing file. Throws quorrin::Error on an unknown extension or a write failure.
void write_image(const QImage &image, const QString &path);

// The blur used by bloom on an RGB888 image: three horizontal then three vertical extended-box
// passes approximating a Gaussian of the given standard deviation.
QImage gaussian_blur(const QImage &rgb888, double sigma);

// Box radius of the extended box filter for sigma, computed in single precision.
float extended_box_radius(float sigma);

// Upper bound of worker threads for one apply_effects_to_image call; 0 (the default) uses every core.
// The result never depends on this number, only the time does (tests and benchmarks set it).
void set_effect_thread_limit(int threads);
// Whether the blur may use the processor's wide vector instructions where it has them (default on).
// The result is the same either way; tests switch it off to check the portable code.
void set_effect_vector_units(bool enabled);

} // namespace quorrin
