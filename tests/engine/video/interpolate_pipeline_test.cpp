/*
 * Checks the interpolate engine's arithmetic, texts, ffmpeg argument lists and folder handling
 * without starting an encode. Most tests run a table of inputs through one function and print the
 * failing row's input, so a new case is usually one more row. Video facts come from a hand-filled
 * VideoInfo instead of a probed file; just the folder test writes to disk, inside a temporary
 * directory. The tests share no state and can run in any order. Expected texts are compared word
 * for word, so a wording change in the engine has to be repeated here.
 */
#include "quorrin/engine/video/interpolate_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/text.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace quorrin;
using namespace quorrin::interpolate;
using namespace Qt::StringLiterals;

namespace {

VideoInfo sample(double seconds, double fps, int width, int height, bool audio)
{
    VideoInfo info;
    info.path = u"/videos/sample.mp4"_s;
    info.duration = seconds;
    info.fps = fps;
    info.width = width;
    info.height = height;
    // The cast drops any fraction of a frame. The samples used here give whole counts, such as 10
    // s at 24 fps = 240, which the expected texts below rely on.
    info.total_frames = int(seconds * fps);
    info.has_audio = audio;
    return info;
}

} // namespace

TEST(InterpolateNumbers, FormattingAndTokens)
{
    // Numbers keep at most three decimals and lose trailing zeros: 29.97002997 becomes 29.970,
    // then 29.97, and 0.0004 rounds away to 0. The token is the same text with p in place of the
    // dot, so it can go into a folder name.
    const struct {
        double value;
        const char *number;
        const char *token;
    } cases[] = {{100, "100", "100"},
                 {29.97002997, "29.97", "29p97"},
                 {62.5, "62.5", "62p5"},
                 {0.0004, "0", "0"},
                 {12.25, "12.25", "12p25"},
                 {80, "80", "80"},
                 {33.3333333, "33.333", "33p333"}};
    for (const auto &c : cases) {
        EXPECT_EQ(fmt_number(c.value), qs(c.number)) << c.value;
        EXPECT_EQ(token_number(c.value), qs(c.token)) << c.value;
    }
    EXPECT_EQ(folder_token(80, 30), u"80_30fps"_s);
    EXPECT_EQ(folder_token(62.5, 29.97), u"62p5_29p97fps"_s);
}

TEST(InterpolateNumbers, DurationsBothWays)
{
    // Halves round to the even second: 12.5 gives 12 but 13.5 gives 14. Rounding comes before the
    // split into fields, so 59.6 carries over to 01:00 and never shows as 00:60. Hours appear only
    // when needed and without padding, and a negative length shows as zero.
    const struct {
        double seconds;
        const char *text;
    } formatted[] = {{12.5, "00:12"}, {13.5, "00:14"}, {59.6, "01:00"},    {3725, "1:02:05"},
                     {-3, "00:00"},   {0, "00:00"},    {36000, "10:00:00"}};
    for (const auto &c : formatted)
        EXPECT_EQ(format_duration(c.seconds), qs(c.text)) << c.seconds;

    // One to three colon-separated parts are read, the last in seconds: 1:02:03 is 3600 + 120 + 3
    // = 3723. An empty optional means the text was refused, which covers blank text, an empty
    // part, a fourth part and "nan", a word that number parsers often accept.
    const struct {
        const char *text;
        std::optional<double> seconds;
    } parsed[] = {{"1:02:03", 3723.0}, {"1:30.5", 90.5}, {" 20 ", 20.0}, {"00:20", 20.0},
                  {"2.5", 2.5},        {"1:2:3:4", {}},  {"", {}},       {"  ", {}},
                  {"a:10", {}},        {"1::2", {}},     {"ten", {}},    {"nan", {}}};
    for (const auto &c : parsed)
        EXPECT_EQ(parse_duration(qs(c.text)), c.seconds) << c.text;
}

TEST(InterpolateNumbers, FieldReaders)
{
    // The second argument is the fallback for text that gives no finite number. Surrounding spaces
    // and trailing percent signs are dropped first, however many signs there are.
    EXPECT_DOUBLE_EQ(to_float(u" 80% "_s, 1), 80);
    EXPECT_DOUBLE_EQ(to_float(u"62.5%%"_s, 1), 62.5);
    EXPECT_DOUBLE_EQ(to_float(u"fast"_s, 7), 7);
    EXPECT_DOUBLE_EQ(to_float(QString(), 7), 7);
    EXPECT_DOUBLE_EQ(to_float(u"inf"_s, 7), 7);
    // Whole numbers are read as decimals and cut towards zero, so -12.7 gives -12 and 1e3 is
    // accepted. 1e12 does not fit a 32-bit int and takes the fallback.
    EXPECT_EQ(to_int(u"12.7"_s, 0), 12);
    EXPECT_EQ(to_int(u"-12.7"_s, 0), -12);
    EXPECT_EQ(to_int(u" 1e3 "_s, 0), 1000);
    EXPECT_EQ(to_int(u"12px"_s, 5), 5);
    EXPECT_EQ(to_int(u"1e12"_s, 5), 5);
    // Odd sizes go up by one, and zero stays zero, so even() alone does not guarantee a usable
    // size.
    EXPECT_EQ(even(563), 564);
    EXPECT_EQ(even(564), 564);
    EXPECT_EQ(even(0), 0);
}

TEST(InterpolateFields, SpeedDurationAndSizeArithmetic)
{
    // 80 % of a 10-second sample lasts 12.5 s, shown as 00:12 (half to even); 00:20 is 50 %.
    EXPECT_EQ(format_duration(duration_for_speed(10, 80)), u"00:12"_s);
    // Speed is the source length over the wanted length: 10 / 20 = 50 %. Dereferencing is fine
    // because 00:20 parses, as the table above checks.
    EXPECT_EQ(fmt_number(speed_for_duration(10, *parse_duration(u"00:20"_s))), u"50"_s);

    // Width over height, about 1.778. The other side is rounded and then made even: 1001 / 1.778 =
    // 563.06, so 563, then 564.
    const double aspect = 1920.0 / 1080.0;
    const struct {
        int width;
        int height;
    } locked[] = {{1280, 720}, {1001, 564}, {1920, 1080}, {1, 2}};
    for (const auto &c : locked)
        EXPECT_EQ(height_for_width(c.width, aspect), c.height) << c.width;
    EXPECT_EQ(width_for_height(720, aspect), 1280);
    // 563 × 1.778 = 1000.9 rounds to 1001 and then goes up to 1002.
    EXPECT_EQ(width_for_height(563, aspect), 1002);
    EXPECT_EQ(resized_side(1920, 50), 960);
    EXPECT_EQ(resized_side(1080, 50), 540);
    EXPECT_EQ(resized_side(1080, 33.3), 360);
    EXPECT_EQ(resized_side(3, 10), 2);
}

TEST(InterpolateText, InformationLineAndTheFullExplanation)
{
    const VideoInfo info = sample(10, 24, 1920, 1080, true);
    EXPECT_EQ(information_line(info),
              u"Sample: sample.mp4 | Duration: 00:10 | FPS: 24 | Size: 1920x1080 | Frames: 240"_s);

    EXPECT_EQ(explanation_text({}),
              u"Select a valid video. For Folder mode, the first video is used as the example."_s);
    // At 80 % the 10 s sample lasts 12.5 s; at 30 fps that is 375 frames, 135 more than the 240 it
    // has.
    EXPECT_EQ(explanation_text({.info = info,
                                .speed_text = u"80"_s,
                                .fps_text = u"30"_s,
                                .width_text = u"1920"_s,
                                .height_text = u"1080"_s}),
              u"This will play the video slower at 80% speed.\n"
              u"New duration: 00:12. Output FPS: 30. Output size: 1920x1080 (same as original).\n"
              u"Source frames: 240. Estimated output frames: 375. This will add about 135 interpolated frames.\n"
              u"Audio will be copied back unchanged. If the video duration changes, the original audio may no "
              u"longer fit the new timing.\n"
              u"Output files will be written inside a subfolder named 80_30fps. If that folder already exists, (1), "
              u"(2), etc. will be added to the folder name."_s);
}

TEST(InterpolateText, ExplanationVariants)
{
    const VideoInfo silent = sample(10, 24, 64, 48, false);
    // Each row looks for one fragment, so a row can test a single sentence. Fragments that run
    // across a line break also fix the order of the sentences and show that nothing stands between
    // them. Empty fields fall back to the sample's own rate and size. At 0.001 % the 10 s become
    // 1,000,000 s, which is 277:46:40.
    const struct {
        const char *speed;
        const char *fps;
        const char *width;
        const char *height;
        bool folder;
        const char *contains;
    } cases[] = {
        {"200", "24", "64", "48", false, "This will play the video faster at 200% speed.\n"},
        {"200", "24", "64", "48", false,
         "Estimated output frames: 120. This will remove about 120 frames, roughly one out of every 2 frames.\n"},
        {"100", "", "", "", false, "the video at the same speed at 100% speed."},
        {"100", "", "", "", false, "Output FPS: 24. Output size: 64x48 (same as original).\n"},
        {"100", "24", "64", "48", false, "This keeps approximately the same total frame count.\nNo audio stream"},
        // A speed below 0.001 % counts as 0.001 %; an output rate below 1 as 1.
        {"0", "0.5", "64", "48", false, "slower at 0.001% speed.\nNew duration: 277:46:40. Output FPS: 1."},
        {"100", "24", "128", "48", false, "Output size: 128x48.\n"}, // no "same as original" note
        {"100", "24", "128", "48", false,
         "No audio stream was detected.\nLarger output dimensions are a simple resize. This is not AI upscaling and "
         "will not invent new detail.\nOutput files"},
        {"100", "24", "64", "48", true,
         "No audio stream was detected.\nFolder mode: every video in the folder will use this one output size. If "
         "other videos have different dimensions, they will be resized to match these settings.\nOutput files"},
        {"62.5", "29.97", "64", "48", false, "inside a subfolder named 62p5_29p97fps."},
    };
    for (const auto &c : cases) {
        const QString text = explanation_text({.info = silent,
                                               .speed_text = qs(c.speed),
                                               .fps_text = qs(c.fps),
                                               .width_text = qs(c.width),
                                               .height_text = qs(c.height),
                                               .folder_mode = c.folder});
        EXPECT_TRUE(text.contains(qs(c.contains))) << c.contains << "\nin:\n" << u8(text);
    }
}

TEST(InterpolateArgs, FilterChoiceAudioAndTheFullCommand)
{
    const VideoInfo film = sample(10, 24, 64, 64, true);
    const QStringList slow = build_ffmpeg_args(u"/in/a b.mp4"_s, u"/out/a b.mp4"_s, film, 0.8, 30, 64, 64);
    // The comparison starts after the first entry, at the options. Speed is a factor here, not a
    // percentage, and dividing PTS by 0.8 stretches 10 s to 12.5 s before minterpolate fills in
    // frames. The list has no -shortest although the film has audio: the copied 10 s of sound
    // would otherwise cut the slowed picture short. Paths with spaces stay single entries and need
    // no quoting.
    EXPECT_EQ(slow.mid(1),
              (QStringList{u"-y"_s,
                           u"-i"_s,
                           u"/in/a b.mp4"_s,
                           u"-filter_complex"_s,
                           u"[0:v]setpts=PTS/0.80000000,minterpolate=fps=30.000000:mi_mode=mci:mc_mode=aobmc:"
                           u"me_mode=bidir,scale=64:64[v]"_s,
                           u"-map"_s,
                           u"[v]"_s,
                           u"-map"_s,
                           u"0:a?"_s,
                           u"-c:a"_s,
                           u"copy"_s,
                           u"-c:v"_s,
                           u"libx264"_s,
                           u"-preset"_s,
                           u"medium"_s,
                           u"-crf"_s,
                           u"18"_s,
                           u"-pix_fmt"_s,
                           u"yuv420p"_s,
                           u"-movflags"_s,
                           u"+faststart"_s,
                           u"/out/a b.mp4"_s}));

    // Interpolation is expected when the speed is below 1 or the output rate is above the
    // source's. The -shortest flag needs both audio and a speed of at least 1.
    const struct {
        double source_fps;
        bool audio;
        double speed;
        double fps;
        bool minterpolate;
        bool shortest;
        bool no_audio;
    } cases[] = {
        {30, true, 1.2, 24, false, true, false}, // faster and fewer frames: plain fps filter
        {24, true, 1.0, 24, false, true, false}, // unchanged
        {24, true, 1.0, 30, true, true, false},  // a higher rate needs new frames
        {30, false, 0.5, 24, true, false, true}, // slower always interpolates
        {30, false, 2.0, 30, false, false, true},
    };
    for (const auto &c : cases) {
        const VideoInfo info = sample(10, c.source_fps, 64, 64, c.audio);
        const QStringList args = build_ffmpeg_args(u"in.mp4"_s, u"out.mp4"_s, info, c.speed, c.fps, 64, 64);
        const QString graph = args[args.indexOf(u"-filter_complex"_s) + 1];
        EXPECT_EQ(graph.contains(u"minterpolate=fps="_s), c.minterpolate) << u8(graph);
        // The leading comma matters: "minterpolate=fps=" also contains "fps=", but not right after
        // a comma.
        EXPECT_EQ(graph.contains(u",fps="_s), !c.minterpolate) << u8(graph);
        EXPECT_EQ(args.contains(u"-shortest"_s), c.shortest) << c.speed;
        EXPECT_EQ(args.contains(u"-an"_s), c.no_audio) << c.speed;
        EXPECT_EQ(args.contains(u"0:a?"_s), c.audio) << c.speed;
    }
}

TEST(InterpolateFolder, VideosByLowerCaseNameAndFreeNames)
{
    QTemporaryDir dir;
    // The mixed case tells the orders apart: a plain byte comparison would put C.webm before
    // a.mp4. The content is a single letter, so the listing has to go by suffix and not by what is
    // inside.
    for (const char *name : {"b.MOV", "a.mp4", "C.webm", "d.avi", "e.mkv", "notes.txt", "f.gif"})
        test::write_file(dir.filePath(qs(name)), "x");
    // A directory with a video suffix must not be listed as a video.
    QDir(dir.path()).mkdir(u"g.mp4"_s);
    QStringList names;
    for (const QString &video : iter_videos(dir.path()))
        names.append(QFileInfo(video).fileName());
    EXPECT_EQ(names, (QStringList{u"a.mp4"_s, u"b.MOV"_s, u"C.webm"_s, u"d.avi"_s, u"e.mkv"_s}));
    EXPECT_TRUE(iter_videos(dir.filePath(u"missing"_s)).isEmpty());

    EXPECT_EQ(sample_video(u"Folder"_s, dir.path()), dir.filePath(u"a.mp4"_s));
    EXPECT_EQ(sample_video(u"File"_s, dir.filePath(u"d.avi"_s)), dir.filePath(u"d.avi"_s));
    // A folder path in File mode gives an empty text, not the folder's first video.
    EXPECT_EQ(sample_video(u"File"_s, dir.path()), QString());
    EXPECT_EQ(sample_video(u"Folder"_s, QString()), QString());
    EXPECT_EQ(run_videos(u"Folder"_s, dir.path()).size(), 5);

    const QString token = dir.filePath(u"80_30fps"_s);
    // A free name comes back unchanged and is not created, which is why the test makes each folder
    // itself before asking for the next number.
    EXPECT_EQ(next_available_folder(token), token);
    QDir().mkpath(token);
    EXPECT_EQ(next_available_folder(token), dir.filePath(u"80_30fps (1)"_s));
    QDir().mkpath(dir.filePath(u"80_30fps (1)"_s));
    EXPECT_EQ(next_available_folder(token), dir.filePath(u"80_30fps (2)"_s));
    // A dot in a folder name is part of the name.
    QDir().mkpath(dir.filePath(u"62p5_29.97"_s));
    EXPECT_EQ(next_available_folder(dir.filePath(u"62p5_29.97"_s)), dir.filePath(u"62p5_29.97 (1)"_s));
    // For a file the number goes before the suffix, unlike the folder name above, where it follows
    // the whole name.
    EXPECT_EQ(next_available_path(dir.filePath(u"a.mp4"_s)), dir.filePath(u"a (1).mp4"_s));
}

TEST(InterpolateRunRefusals, SettingsAndAnEmptyVideoListFailsFirst)
{
    const InterpolateSettings defaults = InterpolateSettings::from_section(ordered_json::object());
    EXPECT_DOUBLE_EQ(defaults.speed_percent, 100);
    EXPECT_DOUBLE_EQ(defaults.fps, 30);
    EXPECT_EQ(defaults.width, 0);
    EXPECT_EQ(defaults.height, 0);
    // Numbers may arrive as text. A fractional width is cut to 640, and unreadable text gives the
    // default, here 0.
    const InterpolateSettings s = InterpolateSettings::from_section(
        {{"speed_percent", 62.5}, {"fps", "29.97"}, {"width", 640.7}, {"height", "abc"}});
    EXPECT_DOUBLE_EQ(s.speed_percent, 62.5);
    EXPECT_DOUBLE_EQ(s.fps, 29.97);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 0);

    CancelFlag cancel;
    QStringList log;
    try {
        // The video list is left empty, and that alone must raise the error. The empty log checked
        // afterwards shows that the refusal comes before the first log line.
        run_pipeline({.mode = u"File"_s, .path = u"/nowhere.mp4"_s}, cancel,
                     [&](const QString &line) { log.append(line); }, {});
        ADD_FAILURE() << "no failure";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), u"Select a valid video or folder."_s);
    }
    EXPECT_TRUE(log.isEmpty());
}
