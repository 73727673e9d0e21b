/*
 * Turns JSON values, Qt strings and doubles into whole or decimal numbers, giving nothing when the
 * input does not fit the tolerance. json_whole_number picks a path by the JSON type and hands
 * floats to from_double and strings to from_text; json_int narrows its result to int, and to_int
 * uses from_text directly. The rounding functions at the end stand apart and return a value for
 * every input.
 */
#include "quorrin/engine/core/numbers.h"

#include "quorrin/engine/core/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace quorrin {

namespace {

// 2^63: the first double beyond long long's range on either side (-2^63 itself is in range).
constexpr double LONG_LONG_LIMIT = 9223372036854775808.0;

std::optional<long long> from_double(double d, NumberTolerance tolerance)
{
    if (!std::isfinite(d))
        return std::nullopt;
    const double whole = std::trunc(d);
    if (whole != d && tolerance.fractions == NumberTolerance::Fractions::Refuse)
        return std::nullopt;
    // The upper test is strict because LLONG_MAX has no exact double and would round up to 2^63,
    // whose cast is undefined. Under Truncate, 12.9 arrives here as 12.
    if (whole >= -LONG_LONG_LIMIT && whole < LONG_LONG_LIMIT)
        return static_cast<long long>(whole);
    if (!tolerance.saturate)
        return std::nullopt;
    return whole < 0 ? LLONG_MIN : LLONG_MAX;
}

std::optional<long long> from_text(const QString &raw, bool saturate)
{
    const QString text = raw.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further than the positive one.
    long long result = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined. After -922337203685477580
        // the digit 8 lands exactly on LLONG_MIN, while 9 gives a bound ending in 579 and sets
        // overflow. The loop still runs on, so a later non-digit refuses the text even when
        // saturating.
        if (result < (LLONG_MIN + digit) / 10)
            overflow = true;
        else
            result = result * 10 - digit;
    }
    // Without a minus sign 9223372036854775808 is one too large, and negating LLONG_MIN below
    // would overflow.
    if (!overflow && !negative && result == LLONG_MIN)
        overflow = true;
    if (overflow)
        return saturate ? std::optional(negative ? LLONG_MIN : LLONG_MAX) : std::nullopt;
    return negative ? result : -result;
}

} // namespace

std::optional<long long> json_whole_number(const ordered_json &value, NumberTolerance tolerance)
{
    switch (value.type()) {
    case ordered_json::value_t::number_integer:
        return value.get<std::int64_t>();
    case ordered_json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(LLONG_MAX))
            return static_cast<long long>(u);
        return tolerance.saturate ? std::optional(LLONG_MAX) : std::nullopt;
    }
    case ordered_json::value_t::number_float:
        return from_double(value.get<double>(), tolerance);
    case ordered_json::value_t::boolean:
        return tolerance.booleans ? std::optional<long long>(value.get<bool>() ? 1 : 0) : std::nullopt;
    case ordered_json::value_t::string:
        // The fractions setting does not reach text: "12.5" gives nothing even under Truncate.
        return tolerance.text ? from_text(qs(value.get_ref<const std::string &>()), tolerance.saturate) : std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<int> json_int(const ordered_json &value, NumberTolerance tolerance)
{
    const std::optional<long long> whole = json_whole_number(value, tolerance);
    if (!whole)
        return std::nullopt;
    if (*whole >= INT_MIN && *whole <= INT_MAX)
        return static_cast<int>(*whole);
    // A value already clamped to long long is clamped again here: 1e30 with saturate becomes
    // LLONG_MAX, then INT_MAX.
    if (!tolerance.saturate)
        return std::nullopt;
    return *whole < 0 ? INT_MIN : INT_MAX;
}

std::optional<double> json_decimal(const ordered_json &value, bool text)
{
    std::optional<double> d;
    if (value.is_number()) {
        d = value.get<double>();
    } else if (text && value.is_string()) {
        bool ok = false;
        const double parsed = qs(value.get_ref<const std::string &>()).trimmed().toDouble(&ok);
        if (ok)
            d = parsed;
    }
    if (!d || !std::isfinite(*d))
        return std::nullopt;
    return d;
}

std::optional<long long> to_int(const QString &text)
{
    return from_text(text, false);
}

// Works from the floor, so negatives follow the same rule: -2.5 has floor -3 and fraction 0.5, and
// as -3 is odd the result is -2.
double round_half_even(double value)
{
    const double floor = std::floor(value);
    const double fraction = value - floor;
    if (fraction > 0.5)
        return floor + 1.0;
    if (fraction < 0.5)
        return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

int round_half_even_int(double value)
{
    const double rounded = round_half_even(value);
    if (!(rounded >= double(INT_MIN))) // also NaN
        return INT_MIN;
    if (rounded > double(INT_MAX))
        return INT_MAX;
    return static_cast<int>(rounded);
}

} // namespace quorrin
