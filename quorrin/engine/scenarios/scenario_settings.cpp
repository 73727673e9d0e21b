/*
 * Rounds and checks render widths, heights and frame counts, and builds the fixed table of
 * recommended presets. Sizes go through one chain: a double is truncated to an integer, floored to
 * a multiple of 8 and then raised to a minimum. Both the dimension check and the preset table use
 * that chain, so a preset and a proposed correction are rounded alike. The validators return an
 * empty optional for an acceptable value. The table is built on first use and then shared,
 * unchanged, by later lookups.
 */
#include "quorrin/engine/scenarios/scenario_settings.h"

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Integer division in C++ truncates toward zero, so an inexact quotient of operands with different
// signs is lowered by one: -9 / 8 gives -1 and becomes -2. The divisor must not be 0.
long long floor_div(long long a, long long b)
{
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Truncates toward zero, saturating far outside any size or frame count we deal with.
long long truncate_to_integer(double value)
{
    // NaN compares false with both bounds, so the clamp below would let it through, and converting
    // it to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // This lies below the long long maximum of about 9.22e18, so even an infinity can be converted
    // once clamped.
    constexpr double limit = 4.0e18;
    return static_cast<long long>(std::trunc(std::clamp(value, -limit, limit)));
}

struct Tier {
    int gb;
    double pixel_budget;
    int frames;
    QString safety;
    QString note;
};

struct Ratio {
    QString name;
    int a;
    int b;
};

std::vector<RecommendedPreset> make_presets()
{
    const Tier tiers[] = {
        {4, 230400, 49, u"Safe"_s, u"Requires a compatible 5B or heavily quantized profile; use short tests."_s},
        {8, 393216, 81, u"Safe"_s, u"Use quantized/offload profile; avoid multiple LoRAs and long clips."_s},
        {16, 829440, 121, u"Advanced"_s,
         u"Reference tier needs verified A14B GGUF offload/block swap and sufficient system RAM."_s},
        {24, 921600, 121, u"Balanced"_s,
         u"Native 5B or verified A14B workflow; workflow complexity still affects memory."_s},
    };
    const Ratio ratios[] = {
        {u"Horizontal 4:3"_s, 4, 3},
        {u"Vertical 3:4"_s, 3, 4},
        {u"Square 1:1"_s, 1, 1},
    };

    std::vector<RecommendedPreset> presets;
    for (const Tier &tier : tiers) {
        for (const Ratio &ratio : ratios) {
            RecommendedPreset p;
            // "Horizontal 4:3" becomes "horizontal", giving ids such as wan22-8gb-horizontal.
            const QString first_word = ratio.name.section(u' ', 0, 0).toLower();
            p.id = u"wan22-%1gb-%2"_s.arg(tier.gb).arg(first_word);
            p.label = u"%1 GB \u00b7 %2"_s.arg(tier.gb).arg(ratio.name);
            p.vram_gb = tier.gb;
            p.aspect_ratio = ratio.name;
            // Solving width * height = budget with width / height = a / b gives width =
            // sqrt(budget * a / b). For 4 GB at 4:3 that is sqrt(307200), about 554.3, floored to
            // 552.
            const long long width =
                floor_multiple_of_8(std::sqrt(tier.pixel_budget * ratio.a / static_cast<double>(ratio.b)));
            // Taking the height from the rounded width keeps the ratio close and the area within
            // the budget: 552 * 3 / 4 is 414, floored to 408.
            const long long height = floor_multiple_of_8(static_cast<double>(width) * ratio.b / ratio.a);
            p.width = static_cast<int>(width);
            p.height = static_cast<int>(height);
            // The 16 GB landscape preset is the product's reference size, not the computed 1048 x 784.
            if (tier.gb == 16 && ratio.a == 4 && ratio.b == 3) {
                // Both sides are multiples of 8, and 1080 * 768 is 829440, exactly this tier's
                // pixel budget.
                p.width = 1080;
                p.height = 768;
            }
            p.frame_count = tier.frames;
            p.fps = DEFAULT_FPS;
            p.safety = tier.safety;
            p.note = tier.note;
            presets.push_back(std::move(p));
        }
    }
    return presets;
}

} // namespace

double RecommendedPreset::duration_seconds() const
{
    // The qualification is needed because the member function hides the free function of the same
    // name.
    return quorrin::duration_seconds(frame_count, fps);
}

double duration_seconds(double frame_count, double fps)
{
    if (frame_count > 0 && fps > 0)
        return frame_count / fps;
    return 0.0;
}

bool is_multiple_of_8(long long value)
{
    return value >= 8 && value % 8 == 0;
}

long long floor_multiple_of_8(double value, long long minimum)
{
    // The minimum is applied after rounding: 1051.6 becomes 1051 and then 1048, while 20 becomes
    // 16 and is raised to the default 64.
    const long long floored = floor_div(truncate_to_integer(value), 8) * 8;
    return std::max(floored, minimum);
}

std::optional<SettingCorrection> validate_dimension(long long value, long long minimum, long long maximum)
{
    if (value < minimum || value > maximum) {
        // std::clamp needs ordered bounds, so a maximum below the minimum is lifted to it. With
        // the default bounds 10000 is corrected to 8192 and 10 to 64.
        const long long corrected =
            std::clamp(floor_multiple_of_8(static_cast<double>(value)), minimum, std::max(minimum, maximum));
        return SettingCorrection{value, corrected, u"Dimension must be between %1 and %2."_s.arg(minimum).arg(maximum)};
    }
    if (!is_multiple_of_8(value)) {
        const long long corrected = floor_multiple_of_8(static_cast<double>(value));
        return SettingCorrection{
            value, corrected,
            u"%1 is not divisible by 8. Use %2 to avoid increasing memory use."_s.arg(value).arg(corrected)};
    }
    return std::nullopt;
}

bool is_valid_wan_frame_count(long long value)
{
    // The lower bound matters because -3 would otherwise pass: (-3 - 1) % 4 is 0.
    return value >= 1 && (value - 1) % FRAME_SEQUENCE_MODULUS == 0;
}

long long nearest_wan_frame_count(long long value)
{
    if (value <= 1)
        return 1;
    // For 84 the neighbours are 81 and 85, and 85 is closer. For 83 both are 2 away, and the <=
    // below picks 81.
    const long long lower = floor_div(value - 1, FRAME_SEQUENCE_MODULUS) * FRAME_SEQUENCE_MODULUS + 1;
    const long long upper = lower + FRAME_SEQUENCE_MODULUS;
    return (value - lower <= upper - value) ? lower : upper;
}

std::optional<SettingCorrection> validate_wan_frame_count(long long value)
{
    if (is_valid_wan_frame_count(value))
        return std::nullopt;
    const long long corrected = nearest_wan_frame_count(value);
    return SettingCorrection{value, corrected,
                             u"WAN 2.2 length must follow 4n + 1. Nearest supported value: %1."_s.arg(corrected)};
}

const std::vector<RecommendedPreset> &built_in_presets()
{
    // A function-local static is initialised once even when threads race for it, and it lives
    // until the program ends, so pointers returned by find_built_in_preset stay valid.
    static const std::vector<RecommendedPreset> presets = make_presets();
    return presets;
}

const RecommendedPreset *find_built_in_preset(const QString &id)
{
    for (const RecommendedPreset &p : built_in_presets())
        if (p.id == id)
            return &p;
    return nullptr;
}

} // namespace quorrin
