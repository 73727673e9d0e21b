// ctest-labels: ffmpeg
#include "quorrin/engine/video/encode_merge_pipeline.h"

#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "support/clips.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace quorrin;
using namespace quorrin::encode_merge;
using namespace Qt::StringLiterals;
using quorrin::test::running_line;

namespace {

// What one run left behind. A run that ends normally fills result and leaves error empty; a failed
// or stopped one does the opposite. The log and progress up to that point are kept either way.
struct RunOutcome {
    QString result;
    QString error;
    QStringList log;
    std::vector<std::pair<int, QString>> progress;
};

// Counts whole arguments equal to -i in a logged command, so the same letters inside a file name
// do not add to the number.
qsizetype input_count(const QString &running)
{
    return running.split(u' ').count(u"-i"_s);
}

double duration_of(const QString &path)
{
    return get_video_info(path).duration;
}

// Decodes one frame at seconds into an RGB image.
QImage frame_at(const QString &video, double seconds, const QString &png)
{
    // With -ss in front of -i ffmpeg seeks in the input before decoding; the time is written with
    // three decimals, so a whole millisecond is the finest step.
    run_process(
        ffmpeg_args("-v", "error", "-y", "-ss", QString::number(seconds, 'f', 3), "-i", video, "-frames:v", "1", png));
    return QImage(png).convertToFormat(QImage::Format_RGB888);
}

// Mean absolute difference of the two images' channels inside rect.
double mean_difference(const QImage &a, const QImage &b, const QRect &rect)
{
    // Averages over three channels per pixel: (10, 20, 30) against (13, 20, 24) gives (3 + 0 + 6)
    // / 3 = 3. The rectangle must lie inside both images.
    double sum = 0;
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            count += 3;
        }
    }
    // An empty rectangle has no pixels to divide by and counts as no difference.
    return count ? sum / count : 0;
}

class EncodeMergeRun : public ::testing::Test {
protected:
    // Stays above source and section, whose initialisers depend on it through the declaration
    // order.
    test::TempInstall install;
    QString source = install.path(u"clips"_s);
    // cross_x and truncate are counted in frames: 12 at 24 fps is a cross-fade of 0.5 s. The small
    // size keeps the encodes short.
    ordered_json section = {{"source_folder", u8(source)},
                            {"audio_path", ""},
                            {"width", 64},
                            {"height", 64},
                            {"fps", 24},
                            {"cross_x", 12},
                            {"truncate", 0},
                            {"brand", "None"},
                            {"brand_intro_mode", "Overlay on first"},
                            {"title", "Test Run"}};

    void SetUp() override { QDir().mkpath(source); }

    // A generated clip copied into the source folder; identical clips are generated once per test.
    QString clip(const QString &name, double seconds, test::ClipSpec spec = {})
    {
        // The seconds argument wins over whatever length the given spec holds.
        spec.seconds = seconds;
        // The cache name carries length, size, rate and sound. A spec that differs in some other
        // way needs that difference added here, or it would be handed the wrong clip.
        const QString cached = install.path(u"clip-cache/%1s_%2x%3_%4fps%5.mp4"_s.arg(seconds)
                                                .arg(spec.width)
                                                .arg(spec.height)
                                                .arg(spec.fps)
                                                .arg(spec.audio ? u"_audio"_s : QString()));
        if (!QFileInfo::exists(cached))
            test::make_clip(cached, spec);
        const QString target = source + u'/' + name;
        // Several tests move source to a new folder after SetUp has run, so the folder is created
        // here too.
        QDir().mkpath(source);
        // QFile::copy refuses an existing target, so using a name twice in one folder fails. The
        // helper throws because gtest's fatal assertions cannot be used in a function that returns
        // a value.
        if (!QFile::copy(cached, target))
            throw std::runtime_error("could not copy a clip to " + u8(target));
        return target;
    }

    void install_logo()
    {
        // The logo goes to the place where ResourceLocator points. Tests call this only when they
        // want an intro, as the fixture starts without the file.
        const QString target = ResourceLocator().overlays_dir() + u"/zelmark.png"_s;
        QDir().mkpath(QFileInfo(target).absolutePath());
        ASSERT_TRUE(QFile::copy(QStringLiteral(QRN_SOURCE_DIR) + u"/assets/install/overlays/zelmark.png"_s, target));
    }

    // The name is built from the section at the time of the call, so width, height and fps must be
    // set before a test asks for it.
    QString encoded_dir() const
    {
        return source + u'/' +
               encoded_folder_name(QDate::currentDate(), section["width"].get<int>(), section["height"].get<int>(),
                                   section["fps"].get<int>());
    }

    // Runs the pipeline on the current section and turns an engine Error into the error field;
    // another exception goes through and fails the test. The hooks are called from inside the
    // pipeline, after their line or step has been recorded.
    RunOutcome run(CancelFlag &cancel, const std::function<void(const QString &)> &on_log = {},
                   const std::function<void(int)> &on_progress = {})
    {
        RunOutcome out;
        try {
            out.result = encode_merge::run_pipeline(
                section, cancel,
                [&](const QString &line) {
                    out.log.append(line);
                    if (on_log)
                        on_log(line);
                },
                [&](int percent, const QString &text) {
                    out.progress.emplace_back(percent, text);
                    if (on_progress)
                        on_progress(percent);
                });
        } catch (const Error &e) {
            out.error = e.message();
        }
        return out;
    }

    // For runs that go to their end, with a flag that nobody sets.
    RunOutcome run()
    {
        CancelFlag cancel;
        return run(cancel);
    }
};

} // namespace

// Each offset is the length joined so far minus one fade. For 5, 4 and 6 s with a fade of 0.5 s: 5
// - 0.5 = 4.5, the joined length is 8.5, then 8.5 - 0.5 = 8.0, and the total is 15 - 2 * 0.5 = 14
// s.
TEST_F(EncodeMergeRun, CrossfadesChainWithOffsetsFromTheClipDurations)
{
    const struct {
        std::vector<double> seconds;
        int cross_x;
        QString graph; // empty: a single clip, re-encoded without a cross-fade
        double final_seconds;
    } cases[] = {
        {{5.0, 4.0, 6.0},
         12,
         u"[0:v][1:v]xfade=transition=fade:duration=0.500000:offset=4.500000[x1];"
         u"[x1][2:v]xfade=transition=fade:duration=0.500000:offset=8.000000[x2]"_s,
         14.0},
        // CrossX 0 still fades, over 0.05 s.
        {{1.0, 1.0}, 0, u"[0:v][1:v]xfade=transition=fade:duration=0.050000:offset=0.950000[x1]"_s, 1.95},
        {{1.0}, 12, {}, 1.0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        // A folder for each case keeps the clips and results of one from being picked up as
        // sources by the next.
        source = install.path(u"case%1"_s.arg(n++));
        QDir().mkpath(source);
        section["source_folder"] = u8(source);
        section["cross_x"] = c.cross_x;
        // Names are padded to 001, 002 and so on, so their order by name is the order in which
        // they should be joined.
        for (std::size_t i = 0; i < c.seconds.size(); ++i)
            clip(u"%1.mp4"_s.arg(i + 1, 3, 10, QChar(u'0')), c.seconds[i]);

        const RunOutcome out = run();
        ASSERT_TRUE(out.error.isEmpty()) << u8(out.error) << u8(out.log.join(u'\n'));
        // The title names the file, with its space turned into an underscore.
        EXPECT_EQ(out.result, QDir::toNativeSeparators(source + u"/Test_Run.mp4"_s));
        EXPECT_NEAR(duration_of(out.result), c.final_seconds, 0.06);
        EXPECT_TRUE(out.log.contains(u"Brand None selected: merging encoded clips as-is."_s));
        const qsizetype count = qsizetype(c.seconds.size());
        // One clip has nothing to fade into: no merge is announced and the command carries a plain
        // scale that rounds both sides down to even numbers.
        if (c.graph.isEmpty()) {
            EXPECT_FALSE(out.log.join(u'\n').contains(u"Merging"_s));
            EXPECT_FALSE(running_line(out.log, u"-vf scale=trunc(iw/2)*2:trunc(ih/2)*2 "_s).isEmpty());
        } else {
            EXPECT_TRUE(out.log.contains(u"Merging %1 encoded files (None)"_s.arg(count)));
            const QString merge = running_line(out.log, u"xfade"_s);
            // The mapped label is that of the last fade, and there is one fade fewer than clips:
            // three clips end in [x2].
            EXPECT_TRUE(merge.contains(u"-filter_complex "_s + c.graph + u" -map [x%1] "_s.arg(count - 1)))
                << u8(merge);
            EXPECT_EQ(input_count(merge), count);
        }
        // Every clip was encoded once at the output size; the folder stays after a normal run.
        EXPECT_EQ(QDir(encoded_dir()).entryList(QDir::Files).size(), count);
        // Guards the look at the last but one entry further down.
        ASSERT_GE(out.progress.size(), 2u);
        // Each encode moves the bar from ffmpeg's frame counter inside its share, then marks its end.
        const auto encoded_one = std::find(out.progress.begin(), out.progress.end(),
                                           std::make_pair(int(50 / count), u"Encoded 1/%1"_s.arg(count)));
        // The encodes share the first 50 percent, in whole numbers: the first of three clips ends
        // at 16, of two at 25, and a single clip at 50.
        ASSERT_NE(encoded_one, out.progress.end());
        EXPECT_TRUE(out.progress.front().second.startsWith(u"Encoding 1/%1: frame "_s.arg(count)))
            << u8(out.progress.front().second);
        for (auto it = out.progress.begin(); it != encoded_one; ++it)
            EXPECT_LE(it->first, 50 / count) << u8(it->second);
        EXPECT_EQ(out.progress[out.progress.size() - 2], std::make_pair(95, u"Verifying final output"_s));
        EXPECT_EQ(out.progress.back(), std::make_pair(100, u"Merged None"_s));
        EXPECT_TRUE(out.log.last().startsWith(u"Verified final output: Test_Run.mp4 (64x64, 24.000 FPS, "_s))
            << u8(out.log.last());
    }
}

// If the 15 frames were counted after the change to 24 fps, 9 of 24 would be left, 0.375 s, which
// is outside the tolerance below.
TEST_F(EncodeMergeRun, TruncateDropsSourceFramesBeforeTheRateChange)
{
    // 30 source frames at 30 fps, 15 dropped: half a second is left, resampled to 24 fps.
    test::ClipSpec spec;
    spec.fps = 30;
    clip(u"a.mp4"_s, 1.0, spec);
    section["truncate"] = 15;
    const RunOutcome out = run();
    ASSERT_TRUE(out.error.isEmpty()) << u8(out.error);
    // setpts moves the first kept frame back to time 0. Without it the clip would still begin at
    // 0.5 s on its old clock.
    EXPECT_FALSE(running_line(out.log, u"-vf trim=start_frame=15,setpts=PTS-STARTPTS,scale="_s).isEmpty());
    EXPECT_NEAR(duration_of(encoded_dir() + u"/a.mp4"_s), 0.5, 0.05);
}

// Overlay mode puts the branded intro in the place of the first clip, while duplicate mode puts it
// in front and keeps the first clip. That shows as one more merge input and a longer result.
TEST_F(EncodeMergeRun, BrandedIntroOverlaysOrDuplicatesTheFirstClip)
{
    const struct {
        const char *mode;
        int clips;
        bool logo;
        // Chooses the command to look for as well as the count expected in it: an unbranded or
        // overlaid single clip has no cross-fade to search by.
        int merge_inputs; // 1: the single-input re-encode
        double final_seconds;
        bool look_at_frame = false;
    } cases[] = {
        {"Overlay on first", 3, true, 3, 2.5, true}, {"Duplicate first", 3, true, 4, 3.25},
        {"Overlay on first", 3, false, 3, 2.5},      {"Overlay on first", 1, true, 1, 1.0},
        {"Duplicate first", 1, true, 2, 1.75},
    };
    section["brand"] = "zelmark";
    // The apostrophe is there for the escaping check on the drawtext command below.
    section["title"] = "Zel's Intro";
    section["width"] = 128;
    section["height"] = 128;
    section["cross_x"] = 6; // 0.25 s
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        source = install.path(u"case%1"_s.arg(n++));
        section["source_folder"] = u8(source);
        section["brand_intro_mode"] = c.mode;
        for (int i = 1; i <= c.clips; ++i)
            clip(u"%1.mp4"_s.arg(i, 3, 10, QChar(u'0')), 1.0);
        const QString logo = ResourceLocator().overlays_dir() + u"/zelmark.png"_s;
        // The cases share one install, so the logo of the case before has to go. install_logo
        // would also fail on a file that is still there.
        QFile::remove(logo);
        if (c.logo)
            install_logo();

        const RunOutcome out = run();
        ASSERT_TRUE(out.error.isEmpty()) << u8(out.error) << u8(out.log.join(u'\n'));
        const QString intro = encoded_dir() + u"/_logo_title_zelmark_001.mp4"_s;
        const QString merge =
            c.merge_inputs == 1 ? running_line(out.log, u"scale=trunc(iw/2)"_s) : running_line(out.log, u"xfade"_s);
        EXPECT_EQ(input_count(merge), c.merge_inputs) << u8(merge);
        EXPECT_NEAR(duration_of(out.result), c.final_seconds, 0.06);
        EXPECT_EQ(out.progress.back(), std::make_pair(100, u"Merged zelmark"_s));
        // A missing logo is a warning and not an error: the merge goes ahead with the ordinary
        // encoded clips, and no intro file is made.
        if (!c.logo) {
            EXPECT_TRUE(
                out.log.contains(u"WARN: overlay not found for zelmark: %1. Merging without intro overlay."_s.arg(
                    QDir::toNativeSeparators(logo))));
            EXPECT_FALSE(QFileInfo::exists(intro));
            EXPECT_FALSE(merge.contains(u"_logo_title_"_s));
            continue;
        }
        EXPECT_TRUE(out.log.contains(u"Adding zelmark overlay/title to first clip"_s));
        EXPECT_TRUE(QFileInfo(intro).isFile());
        // The intro is always the first merge input.
        EXPECT_TRUE(merge.contains(u"-i "_s + intro + u' ')) << u8(merge);
        const QString intro_cmd = running_line(out.log, u"drawtext"_s);
        // The logo is three quarters of the width, 128 * 0.75 = 96, and is centred at (128 - 96) /
        // 2 = 16.
        EXPECT_TRUE(intro_cmd.contains(u"[1:v]scale=96:32[logo];[0:v][logo]overlay=16:60:format=auto[v1]"_s))
            << u8(intro_cmd);
        // ffmpeg takes quoting off twice. The first pass turns 'Zel\'\''s Intro' into Zel\'s
        // Intro, and the second turns that into Zel's Intro.
        EXPECT_TRUE(intro_cmd.contains(u":text='Zel\\'\\''s Intro':fontcolor=#E8E0E0:fontsize=30:"_s)) << u8(intro_cmd);

        if (c.look_at_frame) {
            // Look at the picture: in the intro the logo covers its box while the bottom rows, clear of
            // logo and title, still show the clip itself.
            const QImage branded = frame_at(out.result, 0.5, install.path(u"branded.png"_s));
            const QImage plain = frame_at(encoded_dir() + u"/001.mp4"_s, 0.5, install.path(u"plain.png"_s));
            ASSERT_EQ(branded.size(), QSize(128, 128));
            // The time 0.5 s lies before the first fade, which starts at 1 - 0.25 = 0.75 s, so the
            // frame shows the intro alone. The rectangle is the logo's box from the overlay
            // command.
            EXPECT_GT(mean_difference(branded, plain, QRect(16, 60, 96, 32)), 20.0);
            EXPECT_GT(mean_difference(branded, plain, QRect(16, 25, 96, 25)), 5.0); // the title
            // Not zero, because the branded frame has been through more lossy encodes than the
            // plain one.
            EXPECT_LT(mean_difference(branded, plain, QRect(0, 100, 128, 28)), 4.0);
        }
    }
}

TEST_F(EncodeMergeRun, TitleIsDrawnExactlyAsTyped)
{
    // Each title is drawn once through the escaped graph value and once from a text file that
    // drawtext reads verbatim; the frames must match to the byte. The font is also read from a
    // folder whose name needs escaping.
    QTemporaryDir dir;
    // A quote, a colon, a comma and brackets all have a meaning in ffmpeg's filter syntax, so an
    // unescaped path would break the graph.
    const QString font_dir = dir.filePath(u"it's: fonts, [serif]"_s);
    QDir().mkpath(font_dir);
    const QString font = font_dir + u"/serif.ttf"_s;
    ASSERT_TRUE(QFile::copy(title_font_file(), font));
    const QString text_file = dir.filePath(u"title.txt"_s);

    // Draws white text on a black 360 x 40 picture and returns its one frame as raw grey bytes.
    // Both ways of passing the title go through here, so nothing else in the drawing differs.
    const auto render = [&](const QString &drawtext_args, const QString &out) {
        run_process(ffmpeg_args("-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=360x40:d=0.1",
                                "-filter_complex",
                                u"[0:v]drawtext="_s + drawtext_args + u":fontcolor=white:fontsize=18:x=4:y=10[outv]"_s,
                                "-map", "[outv]", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", out));
        return test::read_file(out);
    };
    // Between them the titles hold quotes, backslashes, separators, percent sequences that
    // drawtext would expand, and letters outside ASCII.
    for (const QString &title :
         {u"It's"_s, u"50% off: part 1, [final]"_s, u"back\\slash \\n \\\\ end"_s, u"semi;colon=equals,comma"_s,
          u"%{pts} %% %{localtime}"_s, u"quote\"s 'twice' ''"_s, u"Zo\u00eb \u2014 caf\u00e9"_s}) {
        test::write_file(text_file, title.toUtf8());
        const QByteArray escaped =
            render(u"fontfile="_s + drawtext_fontfile_value(font) + u":text="_s + drawtext_text_value(title),
                   dir.filePath(u"a.raw"_s));
        // expansion=none makes drawtext leave percent signs and backslashes in the text file
        // alone, so this picture is the reference.
        const QByteArray verbatim =
            render(u"fontfile="_s + drawtext_fontfile_value(title_font_file()) + u":textfile="_s +
                       drawtext_fontfile_value(text_file) + u":expansion=none"_s,
                   dir.filePath(u"b.raw"_s));
        // One byte for each pixel: 360 * 40 = 14400. Another size would mean that no complete
        // frame was written.
        EXPECT_EQ(escaped.size(), 360 * 40) << u8(title);
        // Compared with == inside EXPECT_TRUE so that a failure prints the title and not thousands
        // of raw bytes.
        EXPECT_TRUE(escaped == verbatim) << u8(title);
        // Two empty pictures would match as well; at least one byte that is not black shows that
        // text was drawn.
        EXPECT_NE(escaped.count('\0'), escaped.size()) << "nothing drawn for " << u8(title);
    }
}

TEST_F(EncodeMergeRun, MusicShorterThanTheVideoLoopsAndFades)
{
    clip(u"001.mp4"_s, 2.0);
    clip(u"002.mp4"_s, 2.0);
    test::ClipSpec music;
    // A sound file without a picture stream, one second long against 3.75 s of video, so it has to
    // repeat.
    music.video = false;
    music.audio = true;
    music.seconds = 1.0;
    const QString audio = test::make_clip(install.path(u"music.m4a"_s), music);
    // The spaces around the path are part of the test: they have to be trimmed before the file is
    // looked up.
    section["audio_path"] = u8(u"  "_s + audio + u" "_s);
    // 6 frames at 24 fps are 0.25 s, so the merged length is 2 + 2 - 0.25 = 3.75 s.
    section["cross_x"] = 6;

    // The merge without music is a working file: it lives in a private temporary folder while the
    // music is added, and nothing of it is left anywhere afterwards.
    QTemporaryDir system_temp;
    // Declared after system_temp, so the variable is restored before its folder goes away.
    test::EnvOverride tmpdir("TMPDIR", system_temp.path());
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    QStringList working;
    CancelFlag cancel;
    // Looks at the disk while the audio step starts, the moment at which the merged video without
    // music must exist.
    const RunOutcome out = run(cancel, [&](const QString &line) {
        if (line != u"Adding audio"_s)
            return;
        // The first eight characters are the fixed part quorrin-, and the rest of the folder name
        // changes from run to run.
        for (const QString &dir : entries(system_temp.path()))
            working.append(dir.left(8) + u'/' + entries(system_temp.filePath(dir)).join(u','));
    });
    ASSERT_TRUE(out.error.isEmpty()) << u8(out.error) << u8(out.log.join(u'\n'));
    EXPECT_EQ(working, QStringList{u"quorrin-/Test_Run.noaudio.mp4"_s});
    EXPECT_EQ(entries(system_temp.path()), QStringList());
    EXPECT_EQ(entries(source),
              (QStringList{u"001.mp4"_s, u"002.mp4"_s, QFileInfo(encoded_dir()).fileName(), u"Test_Run.mp4"_s}));
    EXPECT_TRUE(out.log.contains(u"Adding audio"_s));
    // 3.75 s of video: the fade-out starts at 0 and the music runs to the end.
    EXPECT_FALSE(running_line(out.log, u"atrim=0:3.750000,volume=0.8,afade=t=in:st=0:d=5,"
                                       u"afade=t=out:st=0.000000:d=5[audio]"_s)
                     .isEmpty());
    EXPECT_FALSE(running_line(out.log, u"-map 0:v:0 -map [audio] -c:v copy -c:a aac -b:a 192k -shortest"_s).isEmpty());
    EXPECT_TRUE(out.log.last().endsWith(u"s, audio)"_s)) << u8(out.log.last());
    EXPECT_FALSE(QFileInfo::exists(source + u"/Test_Run.noaudio.mp4"_s));

    const ordered_json streams = ffprobe_json(out.result, u"stream=codec_type,duration"_s, u"a"_s)["streams"];
    ASSERT_EQ(streams.size(), 1u);
    // The music lasts one second, so a sound stream longer than 3.6 s can only come from looping
    // it.
    EXPECT_GT(std::stod(streams[0]["duration"].get<std::string>()), 3.6);

    // The fades: the first moments are far quieter than the middle.
    const auto mean_volume = [&](double from, double to) {
        // volumedetect writes its figures to standard error; the null output makes ffmpeg decode
        // the range without producing a file.
        const ProcessResult r = run_process(ffmpeg_args(
            "-i", out.result, "-af", u"atrim=%1:%2,volumedetect"_s.arg(from).arg(to), "-vn", "-f", "null", "-"));
        const QRegularExpressionMatch m = QRegularExpression(u"mean_volume: (-?[0-9.]+) dB"_s).match(r.standard_error);
        return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
    };
    // Fade-in and fade-out overlap over the whole video. Near the start the gain is a few
    // hundredths and around 1.85 s it is about 0.37 * 0.63 = 0.23, which is well over 10 dB apart.
    EXPECT_LT(mean_volume(0.0, 0.15), mean_volume(1.6, 2.1) - 10.0);
}

// Uses a logo, two clips and music together, so that each of the later steps takes place and has
// frames to report.
TEST_F(EncodeMergeRun, StepsAfterTheEncodesReportTheirFrames)
{
    install_logo();
    clip(u"001.mp4"_s, 1.0);
    clip(u"002.mp4"_s, 1.0);
    section["brand"] = "zelmark";
    section["audio_path"] =
        u8(test::make_clip(install.path(u"music.m4a"_s), {.seconds = 1.0, .video = false, .audio = true}));
    const RunOutcome out = run();
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();

    // Each later step moves inside its own share, from ffmpeg's frame counter, between the
    // milestones: 50 after the encodes, 95 while verifying, 100 at the end.
    const struct {
        QString prefix;
        int from;
        int to;
    } steps[] = {
        {u"Adding intro: frame "_s, 50, 55}, {u"Merging: frame "_s, 55, 85}, {u"Adding audio: frame "_s, 85, 95}};
    for (const auto &step : steps) {
        // Counted because the range checks would also pass for a step that reported nothing.
        int seen = 0;
        for (const auto &[percent, text] : out.progress) {
            if (!text.startsWith(step.prefix))
                continue;
            ++seen;
            EXPECT_GE(percent, step.from) << text.toStdString();
            EXPECT_LE(percent, step.to) << text.toStdString();
        }
        EXPECT_GT(seen, 0) << step.prefix.toStdString();
    }
    // The bar may stand still but not go back, also where one step hands over to the next.
    int last = 0;
    for (const auto &[percent, text] : out.progress) {
        EXPECT_GE(percent, last) << text.toStdString();
        last = percent;
    }
    ASSERT_GE(out.progress.size(), 2U);
    EXPECT_EQ(out.progress[out.progress.size() - 2], std::make_pair(95, u"Verifying final output"_s));
    EXPECT_EQ(out.progress.back(), std::make_pair(100, u"Merged zelmark"_s));
}

TEST_F(EncodeMergeRun, ADamagedClipIsNamedBeforeAnythingIsWritten)
{
    clip(u"\u00c9t\u00e9 clip 1.mp4"_s, 0.5);
    clip(u"\u00c9t\u00e9 clip 2.mp4"_s, 0.5);
    // A copy that broke off: the container's index is missing.
    const QString damaged = clip(u"\u00c9t\u00e9 clip 3.mp4"_s, 0.5);
    test::write_file(damaged, test::read_file(damaged).left(600));
    // Taken after the damage is done, so a later difference can only come from the run.
    const QStringList before = QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    RunOutcome out = run();
    EXPECT_EQ(out.error, u"Could not read \u00c9t\u00e9 clip 3.mp4: Invalid data found when processing input"_s);
    EXPECT_EQ(QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    // No encode was started for the two good clips either: the clips are read before the first one
    // is encoded.
    EXPECT_TRUE(running_line(out.log, u"libx264"_s).isEmpty()) << u8(out.log.join(u'\n'));

    // Music that is no audio is named the same way.
    QFile::remove(damaged);
    const QString music = install.path(u"music.mp3"_s);
    test::write_file(music, "not audio");
    section["audio_path"] = u8(music);
    out = run();
    EXPECT_TRUE(out.error.startsWith(u"Could not read music.mp3: "_s)) << u8(out.error);
    // Bad music, too, is found before the output folder is created, not after minutes of encoding.
    EXPECT_FALSE(QFileInfo::exists(encoded_dir()));
}

TEST_F(EncodeMergeRun, AFailedRunLeavesNoEmptyFolderBehind)
{
    // Made first, while ffmpeg is still the real program.
    clip(u"001.mp4"_s, 0.5);
    // Real ffprobe reads the clips; the encoder then fails on its first clip without writing.
    test::install_fake_tool(u"ffmpeg"_s);
    test::EnvOverride script("QRN_FAKE_PROCESS", u"err:Unknown encoder 'libx264'\\n;exit:1"_s);
    const RunOutcome out = run();
    EXPECT_EQ(out.error, u"ffmpeg failed: Unknown encoder 'libx264'"_s);
    // The run creates the folder before its first encode, so a failure there has to take the empty
    // folder away again.
    EXPECT_FALSE(QFileInfo::exists(encoded_dir()));
    EXPECT_EQ(QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"001.mp4"_s});
}

// Each bad file differs from 64 x 64 at 24 fps without sound in the one respect under test, and
// the last differs in all three.
TEST(EncodeMergeVerify, CatchesWrongSizeRateAndAudio)
{
    QTemporaryDir dir;
    // Builds a clip with exactly the given properties; the file name says which one is wrong and
    // also appears in the expected message.
    const auto make = [&](const QString &name, int w, int h, int fps, bool audio) {
        test::ClipSpec spec;
        spec.width = w;
        spec.height = h;
        spec.fps = fps;
        spec.audio = audio;
        return test::make_clip(dir.filePath(name), spec);
    };
    const struct {
        QString file;
        bool expect_audio;
        QString problems;
    } cases[] = {
        {make(u"size.mp4"_s, 64, 48, 24, false), false, u"expected 64x64, found 64x48"_s},
        {make(u"rate.mp4"_s, 64, 64, 30, false), false, u"expected 24 FPS, found 30.000 FPS"_s},
        {make(u"sound.mp4"_s, 64, 64, 24, true), false, u"expected no audio stream, found an audio stream"_s},
        {make(u"silent.mp4"_s, 64, 64, 24, false), true, u"expected an audio stream, found no audio stream"_s},
        {make(u"all.mp4"_s, 48, 64, 30, true), false,
         u"expected 64x64, found 48x64; expected 24 FPS, found 30.000 FPS; "
         u"expected no audio stream, found an audio stream"_s},
    };
    for (const auto &c : cases) {
        try {
            verify_final_output(c.file, 64, 64, 24, c.expect_audio, {});
            // Reached only when the check accepted a bad file; without this line the case would
            // pass silently.
            ADD_FAILURE() << "accepted " << u8(c.file);
        } catch (const Error &e) {
            EXPECT_EQ(e.message(),
                      u"Final output verification failed for %1: %2"_s.arg(QFileInfo(c.file).fileName(), c.problems));
        }
    }

    QStringList log;
    // A good file gives back what was read from it and writes one log line with its size, rate,
    // length and sound.
    const VideoInfo ok = verify_final_output(make(u"ok.mp4"_s, 64, 64, 24, false), 64, 64, 24, false,
                                             [&](const QString &l) { log.append(l); });
    EXPECT_EQ(ok.width, 64);
    EXPECT_EQ(log, QStringList{u"Verified final output: ok.mp4 (64x64, 24.000 FPS, 0.50s, no audio)"_s});

    const QString missing = dir.filePath(u"missing.mp4"_s);
    const QString empty = dir.filePath(u"empty.mp4"_s);
    // A file of zero bytes exists but holds nothing, and gets a message of its own instead of a
    // reading error.
    test::write_file(empty, {});
    // Gives an empty text when nothing was thrown, which then differs from the expected message
    // and fails the comparison.
    const auto failure = [](const QString &path) {
        try {
            verify_final_output(path, 64, 64, 24, false, {});
        } catch (const Error &e) {
            return e.message();
        }
        return QString();
    };
    EXPECT_EQ(failure(missing), u"Final output was not created: "_s + QDir::toNativeSeparators(missing));
    EXPECT_EQ(failure(empty), u"Final output is empty: "_s + QDir::toNativeSeparators(empty));
}

// Runs once with a fresh output folder and once with one that already holds another file, because
// the clean-up may remove the folder only in the first case.
TEST_F(EncodeMergeRun, StopDuringTheSecondEncodeDeletesWhatTheRunCreated)
{
    for (const bool folder_in_use : {false, true}) {
        SCOPED_TRACE(folder_in_use);
        source = install.path(folder_in_use ? u"reused"_s : u"fresh"_s);
        section["source_folder"] = u8(source);
        clip(u"001.mp4"_s, 2.0);
        clip(u"002.mp4"_s, 2.0);
        // The final file of an earlier run with the same title: a source clip now, and never this
        // run's to delete.
        clip(u"Test_Run.mp4"_s, 0.5);
        // Read after section has the new source; the folder's name depends on the size and rate
        // set there.
        const QString foreign = encoded_dir() + u"/keep.txt"_s;
        if (folder_in_use)
            test::write_file(foreign, "earlier");

        CancelFlag cancel;
        // Set by the log line that announces the second clip and read by the progress hook, so
        // reports from the first encode do not stop the run.
        bool second = false;
        // Stopped once ffmpeg reports a frame of the second encode.
        const RunOutcome out = run(
            cancel,
            [&](const QString &line) {
                if (line == u"Encoding 002.mp4"_s)
                    second = true;
            },
            [&](int) {
                if (second)
                    cancel.set();
            });
        EXPECT_EQ(out.error, u"Process cancelled."_s);
        // Two files: the finished first encode and the part of the second that was written before
        // the stop.
        EXPECT_TRUE(out.log.contains(u"Removed 2 generated file(s)."_s)) << u8(out.log.join(u'\n'));
        EXPECT_EQ(QDir(source).entryList(QDir::Files, QDir::Name),
                  (QStringList{u"001.mp4"_s, u"002.mp4"_s, u"Test_Run.mp4"_s}));
        // The foreign file keeps the folder alive; without one, the folder this run made
        // disappears with its files.
        if (folder_in_use)
            EXPECT_EQ(QDir(encoded_dir()).entryList(QDir::Files), QStringList{u"keep.txt"_s});
        else
            EXPECT_FALSE(QFileInfo::exists(encoded_dir()));
    }
}

// At 100 percent the result is already written and verified. A stop at that moment must still
// count, so the flag has to be looked at once more after the last report.
TEST_F(EncodeMergeRun, StopAfterTheLastStepStillCancels)
{
    clip(u"001.mp4"_s, 0.5);
    CancelFlag cancel;
    const RunOutcome out = run(cancel, {}, [&](int percent) {
        if (percent == 100)
            cancel.set();
    });
    EXPECT_EQ(out.error, u"Process cancelled."_s);
    // Both the finished result and the folder of encoded clips are taken back, leaving the source
    // clip alone.
    EXPECT_EQ(QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"001.mp4"_s});
}
