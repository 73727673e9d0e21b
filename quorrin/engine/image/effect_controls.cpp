/*
 * Turns what the user types or what was stored into effect values that stay inside their ranges,
 * and turns such values back into text, JSON and preset names. Ranges come from one table, looked
 * up by key, so slider positions and loaded values obey the same limits. Parsing only checks that
 * the text is a finite number; limiting it to a range is a separate step. The functions keep no
 * state between calls.
 */
#include "quorrin/engine/image/effect_controls.h"

#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

using namespace Qt::StringLiterals;

namespace quorrin {

const EffectRange &effect_range(std::string_view key)
{
    for (const EffectRange &row : EFFECT_RANGES) {
        if (row.key == key)
            return row;
    }
    throw std::invalid_argument("unknown effect key: " + std::string(key));
}

double clamp_effect(std::string_view key, double value)
{
    const EffectRange &row = effect_range(key);
    return std::clamp(value, row.lower, row.upper);
}

int effect_slider_position(std::string_view key, double value)
{
    return round_half_even_int(clamp_effect(key, value));
}

std::optional<double> parse_effect_text(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString effect_display_form(double value)
{
    // The 1e15 bound keeps the cast well inside qint64; a larger whole number such as 1e15 falls
    // through and shows as "1e+15".
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value)); // also turns -0 into "0"
    return QString::number(value, 'g', 6);
}

EffectValues effect_values_from_json(const ordered_json &object)
{
    EffectValues values;
    if (!object.is_object())
        return values;
    for (const EffectRange &row : EFFECT_RANGES) {
        const std::string key(row.key);
        const auto it = object.find(key);
        if (it == object.end())
            continue;
        values.value(row.key) = std::clamp(json_decimal(*it).value_or(0.0), row.lower, row.upper);
    }
    return values;
}

ordered_json effect_values_to_json(const EffectValues &values)
{
    ordered_json out = ordered_json::object();
    for (const EffectRange &row : EFFECT_RANGES) {
        const double v = values.value(row.key);
        if (v == std::trunc(v) && std::abs(v) < 1e15)
            out[std::string(row.key)] = qint64(v);
        else
            out[std::string(row.key)] = v;
    }
    return out;
}

ordered_json read_presets(const ordered_json &stored)
{
    ordered_json presets = ordered_json::object();
    if (!stored.is_object())
        return presets;
    // Values inside an entry are copied unchecked; effect_values_from_json clamps them when the
    // entry is read.
    for (const auto &[name, entry] : stored.items())
        presets[name] = entry.is_object() ? entry : ordered_json::object();
    return presets;
}

QString preset_base_name(const EffectValues &values)
{
    QStringList parts;
    for (const PresetCode &code : PRESET_CODES) {
        const double v = values.value(code.key);
        if (v != 0)
            parts.append(qs(code.code) + effect_display_form(v));
    }
    return parts.isEmpty() ? u"Neutral"_s : parts.join(u' ');
}

QString free_preset_name(const QString &base, const QStringList &taken)
{
    if (!taken.contains(base))
        return base;
    // Counting starts at 2 because the bare name counts as the first: with "S20" and "S20 (2)"
    // taken, the result is "S20 (3)".
    for (int n = 2;; ++n) {
        const QString candidate = u"%1 (%2)"_s.arg(base).arg(n);
        if (!taken.contains(candidate))
            return candidate;
    }
}

QStringList preset_list_entries(const ordered_json &presets)
{
    QStringList names;
    if (presets.is_object()) {
        for (const auto &item : presets.items())
            names.append(qs(item.key()));
    }
    // Sorting comes before the prepend, otherwise the placeholder would be sorted in among the
    // names and lose its first place.
    std::sort(names.begin(), names.end(), code_point_less);
    names.prepend(QString::fromLatin1(PRESET_PLACEHOLDER));
    return names;
}

} // namespace quorrin
