// Reading numbers from JSON values and texts under an explicit tolerance, rounding half to even, and
// file names made from titles.

#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

using Fractions = NumberTolerance::Fractions;

// With its members at their defaults, this accepts a JSON number whose value is whole and in
// range, so 24.0 reads as 24 while 12.5 and the quoted "12" give no value.
constexpr NumberTolerance STRICT{};
constexpr NumberTolerance TEXT{.text = true};
constexpr NumberTolerance TRUNCATE{.fractions = Fractions::Truncate};
// Even with each switch on, null, arrays and objects still give no value, as the table below pins
// down.
constexpr NumberTolerance LOOSE{.text = true, .booleans = true, .fractions = Fractions::Truncate, .saturate = true};

} // namespace

TEST(Numbers, WholeNumberUnderEachTolerance)
{
    const std::optional<long long> none;
    const struct {
        const char *json;
        NumberTolerance tolerance;
        std::optional<long long> expected;
    } rows[] = {
        {"42", STRICT, 42},
        {"-7", STRICT, -7},
        {"24.0", STRICT, 24},
        {"12.5", STRICT, none},
        {"12.9", TRUNCATE, 12},
        {"-12.9", TRUNCATE, -12},
        {"\"12\"", STRICT, none},
        {"\" +12 \"", TEXT, 12},
        {"\"-0\"", TEXT, 0},
        {"\"12.5\"", TEXT, none},
        {"\"1e3\"", TEXT, none},
        {"\"0x10\"", TEXT, none},
        {"\"4 2\"", TEXT, none},
        {"\"\"", TEXT, none},
        {"\"-\"", TEXT, none},
        {"true", TEXT, none},
        {"true", LOOSE, 1},
        {"false", LOOSE, 0},
        {"null", LOOSE, none},
        {"[]", LOOSE, none},
        {"{}", LOOSE, none},
        // The ends of long long's range, and one beyond them, as numbers and as text.
        {"9223372036854775807", STRICT, LLONG_MAX},
        {"-9223372036854775808", STRICT, LLONG_MIN},
        {"18446744073709551615", STRICT, none},
        {"18446744073709551615", LOOSE, LLONG_MAX},
        {"\"9223372036854775807\"", TEXT, LLONG_MAX},
        {"\"-9223372036854775808\"", TEXT, LLONG_MIN},
        {"\"9223372036854775808\"", TEXT, none},
        {"\"9223372036854775808\"", LOOSE, LLONG_MAX},
        {"\"-99999999999999999999\"", LOOSE, LLONG_MIN},
        {"1e19", TRUNCATE, none},
        {"1e19", LOOSE, LLONG_MAX},
        {"-1e300", LOOSE, LLONG_MIN},
    };
    // Parsing the row's text lets the JSON parser choose the number type: 18446744073709551615
    // arrives as an unsigned integer and 1e19 as a double, so both ways of passing LLONG_MAX are
    // covered.
    for (const auto &row : rows) {
        EXPECT_EQ(json_whole_number(ordered_json::parse(row.json), row.tolerance), row.expected)
            << row.json << " text=" << row.tolerance.text << " booleans=" << row.tolerance.booleans
            << " saturate=" << row.tolerance.saturate;
    }
    // JSON text cannot spell these two values, so they are built directly. Infinity is refused and
    // not clamped to LLONG_MAX, even though LOOSE saturates.
    for (const double odd : {std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(json_whole_number(ordered_json(odd), LOOSE).has_value());
}

TEST(Numbers, IntRangeAndDecimals)
{
    // INT_MAX is 2147483647. One more gives no value by default and clamps back to INT_MAX under
    // saturate, so a caller has to ask for clamping.
    EXPECT_EQ(json_int(ordered_json(2147483647LL)), INT_MAX);
    EXPECT_FALSE(json_int(ordered_json(2147483648LL)).has_value());
    EXPECT_EQ(json_int(ordered_json(2147483648LL), {.saturate = true}), INT_MAX);
    EXPECT_EQ(json_int(ordered_json(-1e12), {.fractions = Fractions::Truncate, .saturate = true}), INT_MIN);

    // The second argument of json_decimal admits text. It takes surrounding spaces and an
    // exponent, unlike the whole-number reader, which refuses "1e3", but NaN and booleans are
    // still refused.
    EXPECT_EQ(json_decimal(ordered_json(1.5)), 1.5);
    EXPECT_FALSE(json_decimal(ordered_json("1.5")).has_value());
    EXPECT_EQ(json_decimal(ordered_json(" 2e3 "), true), 2000.0);
    EXPECT_FALSE(json_decimal(ordered_json("nan"), true).has_value());
    EXPECT_FALSE(json_decimal(ordered_json(std::nan("")), true).has_value());
    EXPECT_FALSE(json_decimal(ordered_json(true), true).has_value());
}

TEST(Numbers, ToIntAcceptsDecimalIntegersOnly)
{
    EXPECT_EQ(to_int(u" 42 "_s), 42);
    EXPECT_EQ(to_int(u"-7"_s), -7);
    EXPECT_EQ(to_int(u"+3"_s), 3);
    // The last entry has only digits but exceeds even 64 bits. It must give no value, not a
    // clamped one.
    for (const QString &bad :
         {u""_s, u"10.5"_s, u"1e3"_s, u"abc"_s, u"0x10"_s, u"4 2"_s, u"+-1"_s, u"99999999999999999999"_s})
        EXPECT_FALSE(to_int(bad).has_value()) << u8(bad);
}

TEST(Numbers, RoundHalfToEven)
{
    // A tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while 2.4999 and 2.5001
    // are no ties and go to the nearest. For -0.5 either sign of zero passes, because -0.0 == 0.0.
    const std::vector<std::pair<double, double>> cases = {{2.5, 2},    {3.5, 4},    {0.5, 0},   {1.5, 2},  {-2.5, -2},
                                                          {2.4999, 2}, {2.5001, 3}, {12.0, 12}, {0.24, 0}, {-0.5, 0}};
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(round_half_even(value), expected) << value;
    // The int form clamps what does not fit, since converting an out-of-range double to int is
    // undefined in C++.
    EXPECT_EQ(round_half_even_int(1e12), INT_MAX);
    EXPECT_EQ(round_half_even_int(-1e12), INT_MIN);
    EXPECT_EQ(round_half_even_int(7.5), 8);
}

TEST(FileNames, SafeNameKeepsTitlesUsableAsFileNames)
{
    // Blanks inside a title become underscores, blanks at the ends go, and characters such as the
    // colon and both slashes are dropped. "../../etc/passwd" therefore ends as one plain name
    // without separators, and a title with nothing left falls back to "merged".
    const struct {
        QString title;
        QString expected;
    } cases[] = {
        {u"My Clip: Part 1"_s, u"My_Clip_Part_1"_s},
        {u"  padded title \t"_s, u"padded_title"_s},
        {u"a\tb\nc"_s, u"a_b_c"_s},
        {u"\\/:*?\"<>|"_s, u"merged"_s},
        {u"   "_s, u"merged"_s},
        {u"../../etc/passwd"_s, u"....etcpasswd"_s},
        {u"Zoë's clip"_s, u"Zoë's_clip"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe_name(c.title), c.expected) << u8(c.title);
    // The second argument replaces the "merged" fallback.
    EXPECT_EQ(safe_name(u"::"_s, u"pose"_s), u"pose"_s);
}
