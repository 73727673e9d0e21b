// ctest-labels: ffmpeg
// Trim Clip's media work: frame times, texts, free output names, the exact commands, and trims and
// frame exports through real ffmpeg on a tiny clip.

#include "quorrin/engine/video/trim_clip.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/text.h"
#include "support/clips.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::trim_clip;
using namespace Qt::StringLiterals;

// Frame numbers turn into seconds by dividing by the rate, and the lower limit on the rate avoids
// a division by zero: 3 / 0.001 = 3000.
TEST(TrimClipFrames, TimesTimelineAndTexts)
{
    EXPECT_DOUBLE_EQ(frame_seconds(24, 24.0), 1.0);
    EXPECT_DOUBLE_EQ(frame_seconds(3, 0.0), 3000.0); // a rate below 0.001 counts as 0.001

    // The timeline ends at total frames - 1, but never below 1.
    const std::pair<int, int> lasts[] = {{240, 239}, {1, 1}, {2, 1}, {3, 2}};
    for (const auto &[total, last] : lasts)
        EXPECT_EQ(last_frame(VideoInfo{.total_frames = total}), last) << total;

    // The second value is a length, not an end time: (72 - 24) / 24 = 2 s. An end at or before the
    // start gives an empty optional, so callers must check it before use.
    const std::optional<TrimTimes> times = trim_times(24, 72, 24.0);
    ASSERT_TRUE(times);
    EXPECT_DOUBLE_EQ(times->start, 1.0);
    EXPECT_DOUBLE_EQ(times->length, 2.0);
    EXPECT_FALSE(trim_times(72, 72, 24.0));
    EXPECT_FALSE(trim_times(72, 24, 24.0));

    EXPECT_EQ(position_text(24, 72, 30, 239), u"Trim start: 24/239 | Trim end: 72/239 | Current: 30/239"_s);
    EXPECT_EQ(loaded_text(VideoInfo{.path = u"/v/clip.mp4"_s, .fps = 30000.0 / 1001, .width = 64, .height = 48}),
              u"Loaded clip.mp4: 64x48, 29.970 fps"_s);
}

// "-ss" stands before "-i", so ffmpeg seeks in the input before reading, and "-t" then counts from
// that point. Times carry six decimals, as 1/3 shows with 0.333333.
TEST(TrimClipCommands, StreamCopyCutAndQualityFourFrame)
{
    const QStringList trim = trim_args(u"/v/clip.mp4"_s, {1.0, 2.0}, u"/v/clip_trimmed.mp4"_s);
    EXPECT_EQ(trim.front(), tool_path(u"ffmpeg"_s));
    EXPECT_EQ(trim.mid(1), (QStringList{u"-y"_s, u"-ss"_s, u"1.000000"_s, u"-i"_s, u"/v/clip.mp4"_s, u"-t"_s,
                                        u"2.000000"_s, u"-c"_s, u"copy"_s, u"/v/clip_trimmed.mp4"_s}));
    EXPECT_EQ(export_frame_args(u"/v/clip.mp4"_s, 1.0 / 3, u"/v/f.jpg"_s).mid(1),
              (QStringList{u"-y"_s, u"-ss"_s, u"0.333333"_s, u"-i"_s, u"/v/clip.mp4"_s, u"-vframes"_s, u"1"_s,
                           u"-q:v"_s, u"4"_s, u"/v/f.jpg"_s}));
}

TEST(TrimClipNames, OutputsTakeTheFirstFreeName)
{
    QTemporaryDir dir;
    // The last dot starts the extension, so "my.clip.mov" keeps "my.clip" as its stem. A name
    // whose one dot comes first has no extension.
    const struct {
        QString name;
        QString stem;
        QString extension;
    } splits[] = {{u"clip.mp4"_s, u"clip"_s, u".mp4"_s},
                  {u"my.clip.mov"_s, u"my.clip"_s, u".mov"_s},
                  {u"clip"_s, u"clip"_s, QString()},
                  {u".hidden"_s, u".hidden"_s, QString()}};
    for (const auto &s : splits) {
        const StemAndExtension split = split_file_name(s.name);
        EXPECT_EQ(split.stem, s.stem) << u8(s.name);
        EXPECT_EQ(split.extension, s.extension) << u8(s.name);
    }

    // The video itself doesn't exist here: names are worked out from its path and from what
    // already lies beside it. With the plain name and (1) taken, (2) is next. A trim keeps the
    // source's extension, while a frame export ends in .jpg.
    const QString video = dir.filePath(u"my.clip.mov"_s);
    EXPECT_EQ(trimmed_output(video), dir.filePath(u"my.clip_trimmed.mov"_s));
    test::write_file(dir.filePath(u"my.clip_trimmed.mov"_s), "x");
    test::write_file(dir.filePath(u"my.clip_trimmed (1).mov"_s), "x");
    EXPECT_EQ(trimmed_output(video), dir.filePath(u"my.clip_trimmed (2).mov"_s));
    EXPECT_EQ(export_frame_output(video), dir.filePath(u"my.clip_export_frame.jpg"_s));
    // A stem holding a placeholder is taken literally.
    test::write_file(dir.filePath(u"a%2b.jpg"_s), "x");
    EXPECT_EQ(next_available_path(dir.filePath(u"a%2b.jpg"_s)), dir.filePath(u"a%2b (1).jpg"_s));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder holding
// just the clip, and the numbered names are predictable.
class TrimClipRun : public ::testing::Test {
protected:
    // Must stay above the clip: members are initialised in order of declaration, and the clip's
    // path comes from this folder.
    test::TempInstall install;
    QString video = test::make_clip(install.path(u"videos/clip.mp4"_s), {.seconds = 10.0, .width = 32, .height = 32});
    CancelFlag cancel;
    QStringList log;
    LogFn logger = [this](const QString &line) { log.append(line); };
};

TEST_F(TrimClipRun, TrimmingTwiceWritesTheSecondBesideTheFirst)
{
    // 240 frames in 10 s means 24 fps, which the command check below relies on: frames 24 and 72
    // become a start of 1 s and a length of 2 s.
    const VideoInfo info = get_video_info(video);
    ASSERT_EQ(info.total_frames, 240);
    ASSERT_EQ(last_frame(info), 239);

    QList<int> percents;
    const auto progress = [&](int percent, const QString &) { percents.append(percent); };
    const QString first = trim_video(video, 24, 72, info.fps, cancel, logger, progress);
    EXPECT_EQ(first, install.path(u"videos/clip_trimmed.mp4"_s));
    // The log keeps growing over both trims, but its first line remains the command of the first
    // one.
    EXPECT_TRUE(log.front().contains(u" -ss 1.000000 -i "_s) && log.front().contains(u" -t 2.000000 -c copy "_s))
        << u8(log.front());
    const QString second = trim_video(video, 24, 72, info.fps, cancel, logger, progress);
    EXPECT_EQ(second, install.path(u"videos/clip_trimmed (1).mp4"_s));
    for (const QString &out : {first, second}) {
        const VideoInfo cut = get_video_info(out);
        EXPECT_EQ(cut.width, 32);
        // Stream copy cuts at keyframes, so the length is only roughly the two seconds asked for.
        EXPECT_GT(cut.duration, 1.5);
        EXPECT_LT(cut.duration, 3.5);
    }
    for (const int percent : percents)
        EXPECT_TRUE(percent >= 0 && percent <= 100);

    // An empty range is refused with an error instead of producing an empty file.
    EXPECT_THROW(trim_video(video, 72, 72, info.fps, cancel, logger, progress), Error);
}

TEST_F(TrimClipRun, ExportingTwiceWritesNumberedJpegs)
{
    EXPECT_EQ(export_frame(video, 2.0, cancel, logger), install.path(u"videos/clip_export_frame.jpg"_s));
    EXPECT_EQ(export_frame(video, 2.0, cancel, logger), install.path(u"videos/clip_export_frame (1).jpg"_s));
    // An unreadable file would load as a null image of size 0x0, so the size check also proves
    // that the numbered file is a real picture.
    EXPECT_EQ(QImage(install.path(u"videos/clip_export_frame (1).jpg"_s)).size(), QSize(32, 32));
}

// The flag is set before the calls, so both must give up with a MediaError. The final listing
// covers them together: the source clip is the one file left.
TEST_F(TrimClipRun, StopLeavesNoPartialFile)
{
    cancel.set();
    try {
        trim_video(video, 0, 239, 24.0, cancel, logger, {});
        ADD_FAILURE() << "not cancelled";
    } catch (const MediaError &e) {
        EXPECT_EQ(e.message(), u"Process cancelled."_s);
    }
    EXPECT_THROW(export_frame(video, 1.0, cancel, logger), MediaError);
    EXPECT_EQ(QDir(install.path(u"videos"_s)).entryList(QDir::Files), QStringList{u"clip.mp4"_s});
}
