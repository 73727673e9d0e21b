#pragma once

// Reading numbers from JSON values and texts that people and other programs wrote: settings files,
// scenario files, registry files, ffprobe output, fields of the tabs. Every reader states how
// tolerant it is with one NumberTolerance, so the same value never reads differently by accident.

#include "quorrin/engine/core/json_io.h"

#include <QString>

#include <optional>

namespace quorrin {

// What a whole-number reader accepts besides a JSON integer.
struct NumberTolerance {
    enum class Fractions {
        Refuse,  // 12.5 is not a whole number (12.0 is)
        Truncate // 12.9 reads as 12, -12.9 as -12
    };
    bool text = false;     // a decimal text with optional sign and surrounding blanks ("12", " -3 ")
    bool booleans = false; // true and false read as 1 and 0
    Fractions fractions = Fractions::Refuse;
    bool saturate = false; // beyond the range of long long: the nearest end instead of nothing
};

// The value as a whole number under tolerance; nothing for every other value (null, objects, arrays,
// non-finite numbers, texts that are not decimal whole numbers, numbers out of range).
std::optional<long long> json_whole_number(const ordered_json &value, NumberTolerance tolerance = {});

// json_whole_number within the range of int: out of range is nothing, or with saturate the nearest end.
std::optional<int> json_int(const ordered_json &value, NumberTolerance tolerance = {});

// A finite JSON number, or with text a finite decimal text ("1.5", " 2e3 "); nothing otherwise.
std::optional<double> json_decimal(const ordered_json &value, bool text = false);

// A decimal whole number with optional sign and surrounding blanks; nothing for any other text and
// for values beyond the range of long long.
std::optional<long long> to_int(const QString &text);

// Rounds to the nearest whole number, halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double value);
// round_half_even as an int, clamped to the range of int.
int round_half_even_int(double value);

} // namespace quorrin
