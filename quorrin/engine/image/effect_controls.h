#pragma once

// The rules behind the Image Effect tab's controls, kept free of widgets so that they can be tested
// on their own: how a typed value reaches its slider, how values are shown, how stored values and
// presets are read, and how presets are named and listed.
//
//   std::optional<double> typed = parse_effect_text(u"12.5"_s);      // 12.5
//   slider->setValue(effect_slider_position("saturation", *typed));    // 12 (halves to even)
//   field->setText(effect_display_form(12.5));                         // "12.5"
//   preset_base_name({.saturation = 20, .contrast = -5, .blue = 10});  // "S20 C-5 Blue10"

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/image/image_effects.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>

namespace quorrin {

// The first entry of the preset list; it stands for values not taken from a preset.
inline constexpr auto PRESET_PLACEHOLDER = "Custom";

struct PresetCode {
    std::string_view key;
    std::string_view code;
};

// The short code of each effect in generated preset names, in the order of EFFECT_RANGES.
inline constexpr std::array<PresetCode, 8> PRESET_CODES{{
    {"saturation", "S"},
    {"noise", "N"},
    {"contrast", "C"},
    {"brightness", "Br"},
    {"bloom", "B"},
    {"red", "R"},
    {"green", "G"},
    {"blue", "Blue"},
}};

// The row of EFFECT_RANGES for key; std::invalid_argument for a key outside the table.
const EffectRange &effect_range(std::string_view key);

// value clamped into key's range.
double clamp_effect(std::string_view key, double value);

// Where key's slider stands for value: clamped into the range, then rounded to a whole number with
// halves to the even neighbour (12.5 -> 12, 13.5 -> 14).
int effect_slider_position(std::string_view key, double value);

// The number a text field holds: a finite decimal number with optional sign, exponent and
// surrounding blanks; nothing for any other text (nothing yet typed, "abc", "-", "inf").
std::optional<double> parse_effect_text(const QString &text);

// How a value is shown: a whole number without decimals (12, -5), otherwise the shortest general
// form with up to six significant digits (12.5, 0.333333).
QString effect_display_form(double value);

// The eight values of a JSON object (a stored section or a preset entry): a value that is missing or
// not a number counts as 0; each is clamped into its range. Anything but an object gives all zeros.
EffectValues effect_values_from_json(const ordered_json &object);

// The eight values as a JSON object in table order; whole numbers are written as integers.
ordered_json effect_values_to_json(const EffectValues &values);

// The presets as stored: anything but an object reads as no presets, and an entry that is not an
// object reads as an empty object (so it still has a name in the list, but no values).
ordered_json read_presets(const ordered_json &stored);

// The name of a new preset for values: the code and display form of every non-zero value in table
// order, joined by single blanks ("S20 C-5 Blue10"); "Neutral" when all are 0.
QString preset_base_name(const EffectValues &values);

// base when it is not among taken, else the first of "base (2)", "base (3)", ... that is not.
QString free_preset_name(const QString &base, const QStringList &taken);

// The entries of the preset list: PRESET_PLACEHOLDER first, then the names of presets sorted by
// character code (case-sensitive, so "Zed" sorts before "alpha").
QStringList preset_list_entries(const ordered_json &presets);

} // namespace quorrin
