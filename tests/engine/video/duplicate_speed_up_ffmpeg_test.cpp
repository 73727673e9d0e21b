// ctest-labels: ffmpeg
// Duplicate Speed Up runs with the real ffmpeg on tiny generated clips: the numbered series, the
// mapping, progress, the outputs' timing and size, Stop, and Revert.
#include "quorrin/engine/video/duplicate_speed_up_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "support/clips.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace quorrin;
using namespace quorrin::duplicate_speed_up;
using namespace Qt::StringLiterals;

namespace {

// Every test gets its own install and clips folder. The callbacks passed by run() fill log and
// progress, which are never cleared, so a second run in one test would add to the first one's
// entries.
class DuplicateSpeedUpRun : public ::testing::Test {
protected:
    test::TempInstall install;
    // Built from install, so install has to be declared before it: members are initialised in
    // declaration order.
    QString folder = install.path(u"clips"_s);
    QStringList log;
    std::vector<std::pair<int, QString>> progress;

    void SetUp() override { QDir().mkpath(folder); }

    // 0.5 s, 64x64, 24 fps: twelve frames each.
    void add_clips(std::initializer_list<const char *> names)
    {
        // The clip is encoded once and then copied under each name. It sits outside the clips
        // folder, so the pipeline doesn't take it as an input.
        const QString cached = install.path(u"cache/clip.mp4"_s);
        if (!QFileInfo::exists(cached))
            test::make_clip(cached);
        // QFile::copy refuses to overwrite, so a name given twice fails here. The assertion leaves
        // only this helper, not the calling test.
        for (const char *name : names)
            ASSERT_TRUE(QFile::copy(cached, folder + u'/' + qs(name)));
    }

    ordered_json section(ordered_json overrides = ordered_json::object()) const
    {
        // Overrides replace whole top-level keys; keys not set here fall back to the pipeline's
        // defaults.
        ordered_json s = {{"folder_path", u8(folder)}};
        s.update(overrides);
        return s;
    }

    // The run's failure message, or the empty text when it succeeded.
    QString run(const ordered_json &s, CancelFlag &cancel, const std::function<void(const QString &)> &on_log = {})
    {
        // Only Error becomes a message. Another exception type passes through and fails the test.
        try {
            run_pipeline(
                s, cancel,
                [&](const QString &line) {
                    // The line is stored before on_log sees it, so a test that cancels from the
                    // callback still finds that line in log.
                    log.append(line);
                    if (on_log)
                        on_log(line);
                },
                [&](int percent, const QString &text) { progress.emplace_back(percent, text); });
        } catch (const Error &e) {
            return e.message();
        }
        return {};
    }

    QStringList names() const { return QDir(folder).entryList(QDir::Files, QDir::Name); }
    QString file(const QString &name) const { return folder + u'/' + name; }
};

} // namespace

TEST_F(DuplicateSpeedUpRun, DefaultsOnThreeClipsMakeTheNumberedSeriesAndRevertRestoresTheFolder)
{
    add_clips({"a.mp4", "b.mp4", "c.mp4"});
    const QByteArray original_a = test::read_file(file(u"a.mp4"_s));
    CancelFlag cancel;
    ASSERT_EQ(run(section(), cancel), QString()) << u8(log.join(u'\n'));

    QStringList expected{u"001_a.mp4"_s, u"002_b.mp4"_s, u"003_c.mp4"_s, u"004_crop_first_001_a.mp4"_s,
                         u"005_crop_last_003_c.mp4"_s};
    const QStringList series{u"001_a.mp4"_s, u"002_b.mp4"_s, u"003_c.mp4"_s, u"004_crop_first_001_a.mp4"_s,
                             u"005_crop_last_003_c.mp4"_s};
    int number = 6;
    for (int round = 1; round <= 3; ++round) {
        for (const QString &clip : series)
            expected.append(u"%1_dup%2_%3"_s.arg(number++, 3, 10, QChar(u'0')).arg(round).arg(clip));
    }
    expected << u"021_final_001_a.mp4"_s << u"022_final_002_b.mp4"_s << u"_rename_mapping.txt"_s;
    ASSERT_EQ(names(), expected);
    EXPECT_EQ(test::read_file(file(u"_rename_mapping.txt"_s)),
              QByteArray("a.mp4|001_a.mp4\nb.mp4|002_b.mp4\nc.mp4|003_c.mp4\n"));

    // Nineteen copies (two crops, fifteen in the rounds, two finals), each moving the bar through its
    // share from ffmpeg's frame counter; every round copy marks its end.
    std::vector<std::pair<int, QString>> rounds;
    int last = 0;
    for (const auto &[percent, text] : progress) {
        EXPECT_GE(percent, last) << u8(text);
        last = percent;
        if (text.startsWith(u"Duplicate "_s))
            rounds.emplace_back(percent, text);
        else
            EXPECT_TRUE(text.startsWith(u"Copy "_s) && text.contains(u"/19: frame "_s)) << u8(text);
    }
    ASSERT_EQ(rounds.size(), 15U);
    for (int done = 1; done <= 15; ++done)
        EXPECT_EQ(rounds[size_t(done - 1)], std::make_pair((2 + done) * 100 / 19, u"Duplicate %1/15"_s.arg(done)));
    EXPECT_GE(last, 90);
    EXPECT_TRUE(log.contains(u"Cropping 001_a.mp4"_s));
    EXPECT_TRUE(log.contains(u"Speed 003_c.mp4 x1.360"_s));
    EXPECT_TRUE(log.contains(u"Speed 002_b.mp4 x0.700"_s));

    // Timing and size as ffprobe sees them: the source rate everywhere, shorter when faster, longer
    // when slower, and the crop clips keep the cropped size (64 * 0.76, made even).
    const struct {
        const char *name;
        double seconds;
        int width;
        int height;
    } outputs[] = {
        {"004_crop_first_001_a.mp4", 0.5, 48, 48},
        {"006_dup1_001_a.mp4", 0.5 / 1.12, 64, 64},
        {"020_dup3_005_crop_last_003_c.mp4", 0.5 / 1.36, 48, 48},
        {"021_final_001_a.mp4", 0.5 / 0.7, 64, 64},
    };
    for (const auto &o : outputs) {
        const VideoInfo info = get_video_info(file(qs(o.name)));
        EXPECT_NEAR(info.duration, o.seconds, 0.09) << o.name;
        EXPECT_NEAR(info.fps, 24.0, 0.01) << o.name;
        EXPECT_EQ(info.width, o.width) << o.name;
        EXPECT_EQ(info.height, o.height) << o.name;
        EXPECT_FALSE(info.has_audio) << o.name;
    }

    // The user's own video saved there after numbering is not the tool's to delete.
    test::write_file(file(u"my_final.mp4"_s), "mine");
    EXPECT_EQ(revert_folder(folder), u"Revert complete."_s);
    EXPECT_EQ(names(), (QStringList{u"a.mp4"_s, u"b.mp4"_s, u"c.mp4"_s, u"my_final.mp4"_s}));
    EXPECT_EQ(test::read_file(file(u"a.mp4"_s)), original_a);
    EXPECT_EQ(test::read_file(file(u"my_final.mp4"_s)), QByteArray("mine"));
}

TEST_F(DuplicateSpeedUpRun, StopInTheSecondRoundKeepsOnlyTheNumberedSourcesAndTheMapping)
{
    add_clips({"a.mp4", "b.mp4"});
    CancelFlag cancel;
    // The flag is set from inside the log callback, while the pipeline is running. Round 2 runs at
    // 1 + 2 * 0.12 = 1.24, and with two clips the series has four members, so both crops and all
    // four copies of round 1 already exist and have to be cleared away.
    const QString failure = run(section(), cancel, [&](const QString &line) {
        if (line.startsWith(u"Speed 002_b.mp4 x1.240"_s))
            cancel.set();
    });
    EXPECT_EQ(failure, u"Process cancelled."_s);
    EXPECT_EQ(names(), (QStringList{u"001_a.mp4"_s, u"002_b.mp4"_s, u"_rename_mapping.txt"_s}));
    EXPECT_TRUE(log.last().startsWith(u"Removed "_s)) << u8(log.join(u'\n'));

    // The numbering survives Stop, so Revert still brings the names back.
    EXPECT_EQ(revert_folder(folder), u"Revert complete."_s);
    EXPECT_EQ(names(), (QStringList{u"a.mp4"_s, u"b.mp4"_s}));
}

TEST_F(DuplicateSpeedUpRun, OneClipWithoutRoundsStillGetsBothCropsAndEveryFinalCopy)
{
    add_clips({"solo.mp4"});
    CancelFlag cancel;
    ASSERT_EQ(run(section({{"duplicates", 0}, {"final", 9}, {"final_speed", 50}}), cancel), QString());
    EXPECT_EQ(names(),
              (QStringList{u"001_solo.mp4"_s, u"002_crop_first_001_solo.mp4"_s, u"003_crop_last_001_solo.mp4"_s,
                           u"004_final_001_solo.mp4"_s, u"005_final_002_crop_first_001_solo.mp4"_s,
                           u"006_final_003_crop_last_001_solo.mp4"_s, u"_rename_mapping.txt"_s}));
    // Crops and final copies move the bar too: five copies, the last one reaching its end.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.back().second.startsWith(u"Copy 5/5: frame "_s)) << u8(progress.back().second);
    EXPECT_GE(progress.back().first, 90);
    EXPECT_TRUE(log.contains(u"Speed 001_solo.mp4 x0.500"_s));
    EXPECT_NEAR(get_video_info(file(u"004_final_001_solo.mp4"_s)).duration, 1.0, 0.09);
}
