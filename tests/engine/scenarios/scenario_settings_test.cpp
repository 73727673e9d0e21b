/*
 * Checks the numeric rules for a scenario's video settings, then the table of built-in presets
 * that must satisfy them. A validator returns an empty optional for an acceptable value, and
 * otherwise a correction holding the input, a proposed value and a message. The last test passes
 * the size and frame count of each preset through the same rules, so the table can't drift away
 * from them. The tests share no state and can run in any order.
 */
#include "quorrin/engine/scenarios/scenario_settings.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorrin;
using namespace Qt::StringLiterals;

TEST(ScenarioSettings, DimensionRule)
{
    struct Row {
        long long value;
        std::optional<long long> corrected;
        QString message;
    };
    const QString range = u"Dimension must be between 64 and 8192."_s;
    // The range is judged before divisibility: 60 is not a multiple of 8 either, yet it gets the
    // range message and the proposal 64. Inside the range the proposal rounds down, so 8191
    // becomes 1023 * 8 = 8184.
    const Row rows[] = {
        {0, 64, range},
        {-40, 64, range},
        {60, 64, range},
        {9000, 8192, range},
        {8193, 8192, range},
        {1084, 1080, u"1084 is not divisible by 8. Use 1080 to avoid increasing memory use."_s},
        {70, 64, u"70 is not divisible by 8. Use 64 to avoid increasing memory use."_s},
        {8191, 8184, u"8191 is not divisible by 8. Use 8184 to avoid increasing memory use."_s},
        {1080, std::nullopt, {}},
        {64, std::nullopt, {}},
        {8192, std::nullopt, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        const auto c = validate_dimension(row.value);
        // Has to stop the test on a mismatch, because the block below dereferences row.corrected
        // once c is set.
        ASSERT_EQ(c.has_value(), row.corrected.has_value());
        if (c) {
            EXPECT_EQ(c->value, row.value);
            EXPECT_EQ(c->corrected, *row.corrected);
            EXPECT_EQ(c->message, row.message);
        }
    }
    // Custom bounds appear in the message and bound the proposal.
    const auto custom = validate_dimension(2000, 64, 1024);
    // 2000 is a multiple of 8 and lies within the default bounds, so only the custom maximum of
    // 1024 can reject it.
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->corrected, 1024);
    EXPECT_EQ(custom->message, u"Dimension must be between 64 and 1024."_s);
}

TEST(ScenarioSettings, MultiplesOfEight)
{
    // Zero and negative multiples don't count, although their remainder is zero.
    EXPECT_FALSE(is_multiple_of_8(0));
    EXPECT_FALSE(is_multiple_of_8(-8));
    EXPECT_FALSE(is_multiple_of_8(12));
    EXPECT_TRUE(is_multiple_of_8(8));
    EXPECT_TRUE(is_multiple_of_8(1080));

    // The fraction is dropped before rounding down: 1087.99 becomes 1087, then 135 * 8 = 1080, not
    // 1088.
    EXPECT_EQ(floor_multiple_of_8(1051.6), 1048);
    EXPECT_EQ(floor_multiple_of_8(1087.99), 1080);
    EXPECT_EQ(floor_multiple_of_8(7.9), 64);         // below the minimum
    EXPECT_EQ(floor_multiple_of_8(20, 0), 16);       // minimum lowered
    // -9.5 truncates to -9, and -9 / 8 floored is -2, giving -16. Plain C++ division would give -1
    // and so -8.
    EXPECT_EQ(floor_multiple_of_8(-9.5, -100), -16); // truncation first, then floor division
}

TEST(ScenarioSettings, FrameCountRule)
{
    for (long long valid : {1, 5, 49, 81, 121})
        EXPECT_TRUE(is_valid_wan_frame_count(valid)) << valid;
    // -3 equals 4 * -1 + 1 and so fits the formula, but counts below 1 are refused.
    for (long long invalid : {0, -3, 100, 120, 122})
        EXPECT_FALSE(is_valid_wan_frame_count(invalid)) << invalid;

    // Ties go down at each step of four: 7, 103, 119 and 123 all sit halfway and yield 5, 101, 117
    // and 121. Anything below 1 is raised to 1.
    const std::pair<long long, long long> nearest[] = {
        {0, 1}, {-5, 1}, {1, 1},     {2, 1},     {3, 1}, // 3 is halfway between 1 and 5: down
        {4, 5}, {7, 5},  {100, 101}, {102, 101}, {103, 101}, {104, 105}, {119, 117}, {120, 121}, {123, 121}, {121, 121},
    };
    for (const auto &[value, expected] : nearest)
        EXPECT_EQ(nearest_wan_frame_count(value), expected) << value;

    EXPECT_FALSE(validate_wan_frame_count(81));
    const auto c = validate_wan_frame_count(120);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->value, 120);
    EXPECT_EQ(c->corrected, 121);
    EXPECT_EQ(c->message, u"WAN 2.2 length must follow 4n + 1. Nearest supported value: 121."_s);
    EXPECT_EQ(validate_wan_frame_count(0)->corrected, 1);
}

TEST(ScenarioSettings, Duration)
{
    EXPECT_NEAR(duration_seconds(121, 18), 6.7222222, 1e-6);
    EXPECT_NEAR(duration_seconds(81, 23.976), 3.3783783, 1e-6);
    // A frame count or rate that is zero or negative gives 0.0, which also avoids a division by
    // zero.
    EXPECT_EQ(duration_seconds(121, 0), 0.0);
    EXPECT_EQ(duration_seconds(0, 18), 0.0);
    EXPECT_EQ(duration_seconds(-5, 18), 0.0);
    EXPECT_EQ(duration_seconds(121, -18), 0.0);
}

TEST(ScenarioSettings, BuiltInPresetsAreTheTwelveRows)
{
    struct Row {
        const char *id;
        const char *label;
        int width;
        int height;
        int frames;
        const char *duration;
    };
    // Order matters: rows are compared with the presets by position, and the spot checks after the
    // loop use fixed indexes.
    const Row rows[] = {
        {"wan22-4gb-horizontal", "4 GB \u00b7 Horizontal 4:3", 552, 408, 49, "2.72"},
        {"wan22-4gb-vertical", "4 GB \u00b7 Vertical 3:4", 408, 544, 49, "2.72"},
        {"wan22-4gb-square", "4 GB \u00b7 Square 1:1", 480, 480, 49, "2.72"},
        {"wan22-8gb-horizontal", "8 GB \u00b7 Horizontal 4:3", 720, 536, 81, "4.50"},
        {"wan22-8gb-vertical", "8 GB \u00b7 Vertical 3:4", 536, 712, 81, "4.50"},
        {"wan22-8gb-square", "8 GB \u00b7 Square 1:1", 624, 624, 81, "4.50"},
        {"wan22-16gb-horizontal", "16 GB \u00b7 Horizontal 4:3", 1080, 768, 121, "6.72"},
        {"wan22-16gb-vertical", "16 GB \u00b7 Vertical 3:4", 784, 1040, 121, "6.72"},
        {"wan22-16gb-square", "16 GB \u00b7 Square 1:1", 904, 904, 121, "6.72"},
        {"wan22-24gb-horizontal", "24 GB \u00b7 Horizontal 4:3", 1104, 824, 121, "6.72"},
        {"wan22-24gb-vertical", "24 GB \u00b7 Vertical 3:4", 824, 1096, 121, "6.72"},
        {"wan22-24gb-square", "24 GB \u00b7 Square 1:1", 960, 960, 121, "6.72"},
    };
    const auto &presets = built_in_presets();
    ASSERT_EQ(presets.size(), std::size(rows));
    for (size_t i = 0; i < presets.size(); ++i) {
        const RecommendedPreset &p = presets[i];
        const Row &r = rows[i];
        SCOPED_TRACE(r.id);
        EXPECT_EQ(p.id, QString::fromUtf8(r.id));
        EXPECT_EQ(p.label, QString::fromUtf8(r.label));
        // Exactly one middle dot is needed for the split that derives the aspect ratio from the
        // label below.
        EXPECT_EQ(p.label.count(QChar(0x00b7)), 1);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.frame_count, r.frames);
        EXPECT_EQ(p.fps, 18);
        EXPECT_EQ(p.pixel_count(), static_cast<long long>(r.width) * r.height);
        EXPECT_EQ(QString::number(p.duration_seconds(), 'f', 2), QString::fromUtf8(r.duration));
        // The id carries the memory size: "wan22-16gb-square" gives section "16gb", which without
        // its last two characters is 16.
        EXPECT_EQ(p.vram_gb, QString::fromUtf8(r.id).section(u'-', 1, 1).chopped(2).toInt());
        EXPECT_EQ(p.aspect_ratio, p.label.section(u"\u00b7 "_s, 1));
        EXPECT_FALSE(validate_dimension(p.width)) << "preset sizes must pass the dimension rule";
        EXPECT_FALSE(validate_dimension(p.height));
        EXPECT_TRUE(is_valid_wan_frame_count(p.frame_count));
    }
    EXPECT_EQ(presets[0].safety, u"Safe"_s);
    EXPECT_EQ(presets[3].note, u"Use quantized/offload profile; avoid multiple LoRAs and long clips."_s);
    EXPECT_EQ(presets[6].safety, u"Advanced"_s);
    EXPECT_EQ(presets[6].note,
              u"Reference tier needs verified A14B GGUF offload/block swap and sufficient system RAM."_s);
    EXPECT_EQ(presets[11].safety, u"Balanced"_s);
    EXPECT_EQ(presets[6].pixel_count(), 829440);

    ASSERT_TRUE(find_built_in_preset(u"wan22-8gb-vertical"_s));
    EXPECT_EQ(find_built_in_preset(u"wan22-8gb-vertical"_s)->pixel_count(), 381632);
    // An unknown id yields a null pointer, so callers must test the result before using it.
    EXPECT_EQ(find_built_in_preset(u"custom"_s), nullptr);
}
