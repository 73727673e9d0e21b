#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quorrin {

// Rules for WAN 2.2 render settings: sizes in multiples of 8 and frame counts of the form 4n + 1.
// Everything here is pure and may be used from any thread.

// The product's default output frame rate for scenarios.
inline constexpr int DEFAULT_FPS = 18;
// Frame counts are FRAME_SEQUENCE_MODULUS * n + 1.
inline constexpr int FRAME_SEQUENCE_MODULUS = 4;
inline constexpr long long MIN_DIMENSION = 64;
inline constexpr long long MAX_DIMENSION = 8192;

// A value the user entered together with the value we propose and the reason.
struct SettingCorrection {
    long long value = 0;
    long long corrected = 0;
    QString message;

    bool operator==(const SettingCorrection &) const = default;
};

struct RecommendedPreset {
    QString id;
    QString label;
    int vram_gb = 0;
    QString aspect_ratio;
    int width = 0;
    int height = 0;
    int frame_count = 0;
    int fps = DEFAULT_FPS;
    QString safety;
    QString note;

    long long pixel_count() const { return static_cast<long long>(width) * height; }
    double duration_seconds() const;
};

// frame_count / fps when both are greater than 0, else 0.0.
double duration_seconds(double frame_count, double fps);

// True for 8, 16, 24, ...; 0 and negative values are not multiples of 8 here.
bool is_multiple_of_8(long long value);

// The number truncated toward zero, rounded down to a multiple of 8, and at least minimum.
long long floor_multiple_of_8(double value, long long minimum = MIN_DIMENSION);

// Nothing when the value may be used as a width or height; otherwise the proposed value. Values outside
// the bounds are pulled into them; inside the bounds the proposal always rounds down, never up, so an
// accepted correction never increases memory use.
std::optional<SettingCorrection> validate_dimension(long long value, long long minimum = MIN_DIMENSION,
                                                    long long maximum = MAX_DIMENSION);

// 1, 5, 9, ..., 81, ..., 121.
bool is_valid_wan_frame_count(long long value);
// The closest valid count; 1 for anything up to 1; a value halfway between two counts goes down.
long long nearest_wan_frame_count(long long value);
std::optional<SettingCorrection> validate_wan_frame_count(long long value);

// The twelve recommended presets: 4, 8, 16 and 24 GB, each horizontal 4:3, vertical 3:4 and square.
const std::vector<RecommendedPreset> &built_in_presets();

// The preset with that id, or nothing.
const RecommendedPreset *find_built_in_preset(const QString &id);

} // namespace quorrin
