// ctest-labels: ffmpeg
// Interpolate runs with the real ffmpeg on tiny generated clips: output folders and names, the
// outputs' rate, length and size as ffprobe sees them, and Stop in the middle of a folder.
#include "quorrin/engine/video/interpolate_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "support/clips.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace quorrin;
using namespace quorrin::interpolate;
using namespace Qt::StringLiterals;

namespace {

class InterpolateRun : public ::testing::Test {
protected:
    test::TempInstall install;
    QString folder = install.path(u"videos"_s);
    QStringList log;
    QStringList progress;

    void SetUp() override { QDir().mkpath(folder); }

    QString clip(const QString &name, test::ClipSpec spec) { return test::make_clip(folder + u'/' + name, spec); }

    // The run's failure message, or the empty text when it succeeded.
    QString run(const QString &mode, const QString &path, const ordered_json &section, CancelFlag &cancel,
                const std::function<void(const QString &)> &on_log = {})
    {
        try {
            const QString result = run_pipeline(
                {.videos = run_videos(mode, path), .mode = mode, .path = path, .section = section}, cancel,
                [&](const QString &line) {
                    log.append(line);
                    if (on_log)
                        on_log(line);
                },
                [&](int percent, const QString &text) { progress.append(u"%1 %2"_s.arg(percent).arg(text)); });
            EXPECT_EQ(result, u"Interpolate complete."_s);
        } catch (const Error &e) {
            return e.message();
        }
        return {};
    }
};

// The first video stream's own duration (the container's also counts a longer copied audio stream).
double video_seconds(const QString &path)
{
    const ordered_json probe = ffprobe_json(path, u"stream=duration"_s, u"v:0"_s);
    return std::stod(probe.at("streams").at(0).at("duration").get<std::string>());
}

} // namespace

TEST_F(InterpolateRun, SlowerAndFasterRunsRetimeResizeAndGoIntoFreshFolders)
{
    const QString video = clip(u"film.mp4"_s, {.seconds = 2, .width = 64, .height = 36, .fps = 24, .audio = true});
    CancelFlag cancel;

    // 80 % at 30 fps: interpolated, 2.5 s long less up to a tenth of a second at the end (minterpolate
    // makes no frames after the last source frame); the audio keeps its own 2 s.
    const ordered_json slow = {{"speed_percent", 80}, {"fps", 30}, {"width", 32}, {"height", 17}};
    ASSERT_EQ(run(u"File"_s, video, slow, cancel), QString()) << u8(log.join(u'\n'));
    EXPECT_TRUE(log.contains(u"Found 1 video file(s) to process."_s));
    EXPECT_TRUE(log.contains(u"Output folder: "_s + QDir::toNativeSeparators(folder + u"/80_30fps"_s)));
    EXPECT_TRUE(log.contains(u"Processing film.mp4 -> film.mp4"_s));
    // ffmpeg's frame counter moves the bar through the run (75 frames of 2.5 s at 30 fps), then the
    // video's end is marked.
    EXPECT_EQ(progress.filter(u"Processed"_s), QStringList{u"100 Processed 1/1"_s});
    const QStringList frames = progress.filter(u"Video 1/1: frame "_s);
    EXPECT_GE(frames.size(), 2) << u8(progress.join(u'\n'));
    EXPECT_TRUE(frames.last().endsWith(u"/75"_s)) << u8(frames.last());
    const VideoInfo slowed = get_video_info(folder + u"/80_30fps/film.mp4"_s);
    EXPECT_NEAR(slowed.fps, 30.0, 0.01);
    EXPECT_NEAR(video_seconds(slowed.path), 2.45, 0.07);
    EXPECT_NEAR(slowed.duration, 2.45, 0.07);
    EXPECT_EQ(slowed.width, 32);
    EXPECT_EQ(slowed.height, 18); // made even
    EXPECT_TRUE(slowed.has_audio);

    // The same settings again: a new folder beside the first.
    ASSERT_EQ(run(u"File"_s, video, slow, cancel), QString());
    EXPECT_TRUE(QFileInfo(folder + u"/80_30fps (1)/film.mp4"_s).isFile());

    // 125 % at 20 fps: fewer frames by the fps filter, ending with the shorter (video) stream; a zero
    // size means the video's own.
    const ordered_json fast = {{"speed_percent", 125}, {"fps", 20}, {"width", 0}, {"height", 0}};
    ASSERT_EQ(run(u"File"_s, video, fast, cancel), QString());
    const VideoInfo quick = get_video_info(folder + u"/125_20fps/film.mp4"_s);
    EXPECT_NEAR(quick.fps, 20.0, 0.01);
    EXPECT_NEAR(video_seconds(quick.path), 1.6, 0.07);
    EXPECT_EQ(quick.width, 64);
    EXPECT_EQ(quick.height, 36);
}

TEST_F(InterpolateRun, FolderRunsBringEveryVideoToOneSizeAndStopKeepsFinishedOutputs)
{
    clip(u"a.mp4"_s, {.seconds = 0.5, .width = 64, .height = 64, .fps = 24});
    clip(u"b.mov"_s, {.seconds = 2.0, .width = 48, .height = 32, .fps = 24});
    clip(u"c.mp4"_s, {.seconds = 0.5, .width = 32, .height = 32, .fps = 24});
    const ordered_json section = {{"speed_percent", 100}, {"fps", 24}, {"width", 0}, {"height", 0}};

    CancelFlag cancel;
    ASSERT_EQ(run(u"Folder"_s, folder, section, cancel), QString()) << u8(log.join(u'\n'));
    EXPECT_EQ(progress.filter(u"Processed"_s),
              (QStringList{u"33 Processed 1/3"_s, u"66 Processed 2/3"_s, u"100 Processed 3/3"_s}));
    // Each video's frames move the bar inside its own third.
    int last = 0;
    for (const QString &entry : progress) {
        const int percent = entry.section(u' ', 0, 0).toInt();
        EXPECT_GE(percent, last) << u8(entry);
        last = percent;
        if (entry.contains(u"Video 2/3: frame "_s)) {
            EXPECT_TRUE(percent >= 33 && percent <= 66) << u8(entry);
        }
    }
    EXPECT_FALSE(progress.filter(u"Video 2/3: frame "_s).isEmpty());
    for (const char *name : {"a.mp4", "b.mov", "c.mp4"}) {
        const VideoInfo info = get_video_info(folder + u"/100_24fps/"_s + qs(name));
        EXPECT_EQ(info.width, 64) << name; // the first video's size
        EXPECT_EQ(info.height, 64) << name;
    }

    // Stop while the second video is being written: the first output stays, nothing after it starts.
    CancelFlag stop;
    const QString failure = run(u"Folder"_s, folder, section, stop, [&](const QString &line) {
        if (line.startsWith(u"Processing b.mov"_s))
            stop.set();
    });
    EXPECT_EQ(failure, u"Process cancelled."_s);
    const QString second = folder + u"/100_24fps (1)"_s;
    EXPECT_GT(get_video_info(second + u"/a.mp4"_s).duration, 0.4);
    EXPECT_FALSE(QFileInfo::exists(second + u"/c.mp4"_s));
}

TEST_F(InterpolateRun, AFileThatIsNoVideoIsNamedBeforeAnythingIsWritten)
{
    clip(u"a.mp4"_s, {.seconds = 0.5});
    // A text file under a video's name, among good clips of a folder run.
    test::write_file(folder + u"/\u00c9t\u00e9 notes.mp4"_s, "not a video");
    const ordered_json section = {{"speed_percent", 100}, {"fps", 24}, {"width", 0}, {"height", 0}};
    CancelFlag cancel;
    EXPECT_EQ(run(u"Folder"_s, folder, section, cancel),
              u"Could not read \u00c9t\u00e9 notes.mp4: Invalid data found when processing input"_s);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{u"a.mp4"_s, u"\u00c9t\u00e9 notes.mp4"_s}));
    EXPECT_TRUE(progress.isEmpty());
}
