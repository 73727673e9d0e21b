/*
 * Checks the parts of Duplicate Speed Up that need no video encoding: settings, numbered names,
 * filter texts, counts, the rename mapping, folder listing and revert. The pure functions are
 * compared with fixed texts and numbers, and the folder functions work on tiny placeholder files
 * in temporary folders. Names, mapping and revert belong together: the mapping says which files
 * get their old names back, and the name pattern decides which other files revert may delete.
 */
#include "quorrin/engine/video/duplicate_speed_up_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::duplicate_speed_up;
using namespace Qt::StringLiterals;

namespace {

// Hidden files are listed too, so a hidden leftover would make a comparison fail. Folders are left
// out.
QStringList names_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

TEST(DuplicateSpeedUpSettings, ReadsWholeNumbersAndFallsBackPerKey)
{
    const DuplicateSpeedUpSettings defaults = DuplicateSpeedUpSettings::from_section(ordered_json::object());
    EXPECT_EQ(defaults.folder, QString());
    EXPECT_EQ(defaults.duplicates, 3);
    EXPECT_EQ(defaults.speed_up, 12);
    EXPECT_EQ(defaults.final_count, 2);
    EXPECT_EQ(defaults.final_speed, 70);
    // These crop sides apply when the section has no crop at all. Once a crop object is given, a
    // side missing from it becomes 0 instead of taking its default.
    EXPECT_EQ(defaults.crop.top, 24);
    EXPECT_EQ(defaults.crop.bottom, 0);
    EXPECT_EQ(defaults.crop.left, 12);
    EXPECT_EQ(defaults.crop.right, 12);

    // Mixes usable and unusable values: the folder is trimmed, "5" is read as a number, and "fast"
    // falls back to 12. The -1 and 0 come through unchanged, since final_clip_count and
    // final_multiplier give them their meaning later.
    const ordered_json section = {{"folder_path", " /clips "}, {"duplicates", "5"},
                                  {"speed_up", "fast"},        {"final", -1},
                                  {"final_speed", 0},          {"crop", {{"top", 10}, {"left", "x"}}}};
    const DuplicateSpeedUpSettings s = DuplicateSpeedUpSettings::from_section(section);
    EXPECT_EQ(s.folder, u"/clips"_s);
    EXPECT_EQ(s.duplicates, 5);
    EXPECT_EQ(s.speed_up, 12); // not a number: the default
    EXPECT_EQ(s.final_count, -1);
    EXPECT_EQ(s.final_speed, 0);
    // Crop sides that are missing or unusable count as 0.
    EXPECT_EQ(s.crop.top, 10);
    EXPECT_EQ(s.crop.bottom, 0);
    EXPECT_EQ(s.crop.left, 0);
    EXPECT_EQ(s.crop.right, 0);
}

TEST(DuplicateSpeedUpNames, NumberedNamesAndThePatternRevertTrusts)
{
    // Numbers are padded to at least three digits, and longer ones such as 1234 are not cut.
    EXPECT_EQ(numbered_name(1, u"a.mp4"_s), u"001_a.mp4"_s);
    EXPECT_EQ(numbered_name(22, u"final_002_b.mp4"_s), u"022_final_002_b.mp4"_s);
    EXPECT_EQ(numbered_name(1234, u"x.mp4"_s), u"1234_x.mp4"_s);

    // A numbered name starts with three or more digits and an underscore and ends in .mp4 in
    // either case. "01_a.mp4" has too few digits, "abc_001_a.mp4" has them in the wrong place, and
    // "001_.mp4" passes with nothing in between. Loosening this pattern would let revert delete
    // the user's own videos.
    const struct {
        const char *name;
        bool numbered;
    } cases[] = {
        {"001_a.mp4", true}, {"022_final_002_b.MP4", true},  {"1000_dup9_x.mp4", true}, {"01_a.mp4", false},
        {"001a.mp4", false}, {"my_final.mp4", false},        {"001_a.mov", false},      {"abc_001_a.mp4", false},
        {"001_.mp4", true},  {"_rename_mapping.txt", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_numbered_name(qs(c.name)), c.numbered) << c.name;
}

TEST(DuplicateSpeedUpFilters, CropAndSpeedChainsWithSixDecimals)
{
    // The kept width is 1 - 0.12 - 0.12 = 0.76 and the kept height 1 - 0.24 - 0 = 0.76. The last
    // two crop values are the left and top offsets.
    EXPECT_EQ(crop_filter({.top = 24, .bottom = 0, .left = 12, .right = 12}, 24),
              u"crop=iw*0.760000:ih*0.760000:iw*0.120000:ih*0.240000,fps=24.000000"_s);
    // Sides that leave less than a tenth keep a tenth.
    EXPECT_EQ(crop_filter({.top = 50, .bottom = 50, .left = 60, .right = 60}, 29.97002997),
              u"crop=iw*0.100000:ih*0.100000:iw*0.600000:ih*0.500000,fps=29.970030"_s);
    // Dividing the timestamps by the speed shortens a clip above 1 and lengthens it below 1: 0.5 s
    // at 1.12 becomes about 0.446 s, at 0.7 about 0.714 s. The fps filter after it then sets the
    // frame rate for the new timing.
    EXPECT_EQ(speed_filter(1.12, 24), u"setpts=PTS/1.120000,fps=24.000000"_s);
    EXPECT_EQ(speed_filter(0.7, 30), u"setpts=PTS/0.700000,fps=30.000000"_s);

    const QStringList args = copy_args(u"/in/001_a.mp4"_s, u"F"_s, u"/in/006_dup1_001_a.mp4"_s);
    // The first element is skipped and left unchecked. In the rest order matters: ffmpeg applies
    // options to the file that follows them, so the filter and codec options stand between input
    // and output.
    EXPECT_EQ(args.mid(1),
              (QStringList{u"-y"_s, u"-i"_s, u"/in/001_a.mp4"_s, u"-vf"_s, u"F"_s, u"-an"_s, u"-c:v"_s, u"libx264"_s,
                           u"-preset"_s, u"veryfast"_s, u"-crf"_s, u"18"_s, u"/in/006_dup1_001_a.mp4"_s}));
}

TEST(DuplicateSpeedUpFinals, CountsAndMultiplier)
{
    // A count above the series is capped at its length. A negative one leaves that many clips off:
    // -1 of 5 gives 4, and -7 of 5 would give -2 and is held at 0.
    const struct {
        int final_count;
        int series;
        int expected;
    } cases[] = {{2, 5, 2}, {9, 5, 5}, {0, 5, 0}, {-1, 5, 4}, {-7, 5, 0}, {3, 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(final_clip_count(c.final_count, c.series), c.expected) << c.final_count << " of " << c.series;
    // The percentage is divided by 100 and held at 0.01 or more. As speed_filter divides by a
    // speed like this one, zero must not get through. Values above 100 are allowed.
    EXPECT_DOUBLE_EQ(final_multiplier(70), 0.7);
    EXPECT_DOUBLE_EQ(final_multiplier(0), 0.01); // FSpeed 0 is 1 %
    EXPECT_DOUBLE_EQ(final_multiplier(-20), 0.01);
    EXPECT_DOUBLE_EQ(final_multiplier(150), 1.5);
}

TEST(DuplicateSpeedUpMapping, TextRoundTripsAndSplitsAtTheFirstBar)
{
    const std::vector<std::pair<QString, QString>> pairs = {{u"a.mp4"_s, u"001_a.mp4"_s}, {u"b.mp4"_s, u"002_b.mp4"_s}};
    EXPECT_EQ(mapping_text(pairs), u"a.mp4|001_a.mp4\nb.mp4|002_b.mp4\n"_s);
    EXPECT_EQ(parse_mapping(mapping_text(pairs)), pairs);
    // The line without a bar and the blank line are dropped, and the carriage returns do not end
    // up in the names. Splitting at the first bar turns "x|y|z.mp4" into "x" and "y|z.mp4".
    const auto parsed = parse_mapping(u"no bar here\r\nx|y|z.mp4\r\n\n"_s);
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].first, u"x"_s);
    EXPECT_EQ(parsed[0].second, u"y|z.mp4"_s);
}

TEST(DuplicateSpeedUpFolder, ListsOnlyMp4FilesByLowerCaseName)
{
    QTemporaryDir dir;
    for (const char *name : {"b.mp4", "A.MP4", "c.mov", "_rename_mapping.txt"})
        test::write_file(dir.filePath(qs(name)), "x");
    // A folder with a matching name must not be listed as a clip.
    QDir(dir.path()).mkdir(u"d.mp4"_s);
    const QStringList clips = list_mp4_files(dir.path());
    ASSERT_EQ(clips.size(), 2);
    EXPECT_EQ(QFileInfo(clips[0]).fileName(), u"A.MP4"_s);
    EXPECT_EQ(QFileInfo(clips[1]).fileName(), u"b.mp4"_s);
    // QDir takes an empty path as the working directory, so an unset folder has to give an empty
    // list rather than the clips found there.
    EXPECT_TRUE(list_mp4_files(QString()).isEmpty());
    EXPECT_TRUE(list_mp4_files(dir.filePath(u"missing"_s)).isEmpty());
}

TEST(DuplicateSpeedUpRunRefusals, WithoutClipsFailsBeforeAnyWork)
{
    QTemporaryDir dir;
    test::write_file(dir.filePath(u"notes.txt"_s), "x");
    // The accented name also checks that the path survives the trip through UTF-8 in the section
    // and back into the message.
    const QString missing = dir.filePath(u"Été clips"_s);
    const std::pair<QString, QString> cases[] = {
        {QString(), u"No mp4 files found."_s},
        {dir.path(), u"No mp4 files found."_s},
        {missing, u"Folder not found: "_s + QDir::toNativeSeparators(missing)},
    };
    for (const auto &[folder, message] : cases) {
        CancelFlag cancel;
        try {
            // Both callbacks are empty, so the refusal must work without them.
            run_pipeline({{"folder_path", u8(folder)}}, cancel, {}, {});
            ADD_FAILURE() << "no failure for " << u8(folder);
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    // The refused runs must leave the folder as it was, with no mapping file added.
    EXPECT_EQ(names_in(dir.path()), QStringList{u"notes.txt"_s});
}

TEST(DuplicateSpeedUpRevert, KeepsFilesItDidNotGenerate)
{
    QTemporaryDir dir;
    // Each file holds its own original name, so its content still tells where it came from after a
    // rename.
    const auto put = [&](const char *name) { test::write_file(dir.filePath(qs(name)), name); };
    for (const char *name : {"001_a.mp4", "002_b.mp4", "004_crop_first_001_a.mp4", "1000_dup9_002_b.mp4",
                             "my_final.mp4", "notes.txt", "c.mov"})
        put(name);
    // The third pair names 003_c.mp4, which is not in the folder. Revert must still complete, and
    // no c.mp4 may appear.
    test::write_file(dir.filePath(u"_rename_mapping.txt"_s), "a.mp4|001_a.mp4\nb.mp4|002_b.mp4\nc.mp4|003_c.mp4\n");

    EXPECT_EQ(revert_folder(dir.path()), u"Revert complete."_s);
    // The two mapped files get their old names back. The crop and dup9 files are not in the
    // mapping but match the numbered pattern, so they are deleted, while my_final.mp4 has no
    // number and stays.
    EXPECT_EQ(names_in(dir.path()),
              (QStringList{u"a.mp4"_s, u"b.mp4"_s, u"c.mov"_s, u"my_final.mp4"_s, u"notes.txt"_s}));
    // The old content under the new name shows that the file was renamed back, not replaced.
    EXPECT_EQ(test::read_file(dir.filePath(u"a.mp4"_s)), QByteArray("001_a.mp4"));

    // Once reverted, the folder holds no mapping.
    EXPECT_EQ(revert_folder(dir.path()), u"No mapping file found."_s);
    // An empty folder path gets the same answer as a folder without a mapping.
    EXPECT_EQ(revert_folder(QString()), u"No mapping file found."_s);
}
