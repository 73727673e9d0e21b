// ctest-labels: ffmpeg
// Encode Brand: the overlay geometry and commands, and runs through real ffmpeg on tiny clips.

#include "quorrin/engine/video/encode_brand_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "support/clips.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace quorrin;
using namespace quorrin::encode_brand;
using namespace Qt::StringLiterals;
using quorrin::test::running_line;

namespace {

// Frame size behind the numbers in the expected strings: 75 % of it is 1440 and 15 % is 288, and a
// side-by-side half is 960 wide, giving 720 and 144.
const QSize FULL_HD(1920, 1080);

} // namespace

// The graphs are compared as whole strings, so the pad labels, the order of the filters and the
// truncation of each number are all pinned here.
TEST(EncodeBrandGraphs, LogoIsThreeQuartersWideAndCentredInTheFrameOrEachHalf)
{
    // The height follows the logo's own shape: 1440 * 500 / 1000 = 720. Centring gives x (1920 -
    // 1440) / 2 = 240 and y (1080 - 720) / 2 = 180.
    const OverlayGraph flat = logo_graph(FULL_HD, QSize(1000, 500), false);
    EXPECT_EQ(flat.graph, u"[1:v]scale=1440:720[logo];[0:v][logo]overlay=240:180:format=auto[outv]"_s);
    EXPECT_EQ(flat.copies, 1);

    // In 3D each half counts as a frame of its own, 960 wide: the logo is 720 x 360, at x (960 -
    // 720) / 2 = 120 on the left and 960 + 120 = 1080 on the right. The height is not halved, so y
    // is (1080 - 360) / 2 = 360.
    const OverlayGraph sbs = logo_graph(FULL_HD, QSize(1000, 500), true);
    EXPECT_EQ(sbs.graph, u"[1:v]scale=720:360[l1];[2:v]scale=720:360[l2];[0:v][l1]overlay=120:360:format=auto[tmp];"
                         u"[tmp][l2]overlay=1080:360:format=auto[outv]"_s);
    // The graph reads the logo from inputs 1 and 2, so the command has to name the image file
    // twice; copies carries that number to whoever builds the arguments.
    EXPECT_EQ(sbs.copies, 2);

    // Odd sizes truncate every step: 333 * 0.75 = 249.75 -> 249; 249 * 7 / 3 = 581; (333 - 249) / 2 = 42;
    // (101 - 581) / 2 = -240.
    EXPECT_EQ(logo_graph(QSize(333, 101), QSize(3, 7), false).graph,
              u"[1:v]scale=249:581[logo];[0:v][logo]overlay=42:-240:format=auto[outv]"_s);
    // An odd 3D width: half 166, tw 124, th 31, x1 21, x2 int(166 + 21.0) = 187, y int(34.5) = 34.
    EXPECT_TRUE(
        logo_graph(QSize(333, 100), QSize(4, 1), true).graph.endsWith(u"[tmp][l2]overlay=187:34:format=auto[outv]"_s));
}

// The mark sits 10 pixels from the right and bottom edges: flat, x is 1920 - 288 - 10 = 1622 and y
// is 1080 - 144 - 10 = 926. In 3D the left copy is measured from the middle of the frame, 960 -
// 144 - 10 = 806, and the right one from the full width, 1766.
TEST(EncodeBrandGraphs, WatermarkIsAFaintCornerMarkAtMostFifteenPercentWide)
{
    // Colours pass through unchanged and the image's own alpha is multiplied by 0.2, so
    // transparent parts stay transparent. The format=rgba before it makes sure that there is an
    // alpha plane to scale.
    const QString faint = u"geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'"_s;
    struct Case {
        const char *name;
        QSize watermark;
        // Index of the first watermark input in the ffmpeg command: 2 when the logo intro and the
        // video come before it, 1 when the video stands alone.
        int first_input;
        bool is_3d;
        QString graph;
    };
    // Each overlay ends with shortest=1 because the watermark is a still image that the command
    // loops without end; without it the output would not stop with the video.
    const Case cases[] = {
        {"flat, scaled to 15 % of 1920", QSize(400, 200), 2, false,
         u"[2:v]format=rgba,scale=288:144,%1[wm];[base][wm]overlay=1622:926:shortest=1[outv]"_s.arg(faint)},
        {"3D, 15 % of each half", QSize(400, 200), 2, true,
         u"[2:v]format=rgba,scale=144:72,%1[w1];[3:v]format=rgba,scale=144:72,%1[w2];"
         u"[base][w1]overlay=806:998:shortest=1[tmpwm];[tmpwm][w2]overlay=1766:998:shortest=1[outv]"_s.arg(faint)},
        {"narrower than 15 % keeps its own size", QSize(100, 50), 1, false,
         u"[1:v]format=rgba,scale=100:50,%1[wm];[base][wm]overlay=1810:1020:shortest=1[outv]"_s.arg(faint)},
        {"3D without the logo intro reads inputs 1 and 2", QSize(100, 50), 1, true,
         u"[1:v]format=rgba,scale=100:50,%1[w1];[2:v]format=rgba,scale=100:50,%1[w2];"
         u"[base][w1]overlay=850:1020:shortest=1[tmpwm];[tmpwm][w2]overlay=1810:1020:shortest=1[outv]"_s.arg(faint)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OverlayGraph g = watermark_graph(FULL_HD, c.watermark, c.first_input, c.is_3d);
        EXPECT_EQ(g.graph, c.graph);
        EXPECT_EQ(g.copies, c.is_3d ? 2 : 1);
    }
}

// Covers how the parts combine: the inputs shift by one when there is an intro, the last label
// changes from [base] to [outv] with a watermark, and the audio is copied, delayed or dropped.
TEST(EncodeBrandCommands, FinalStepJoinsLaysOverAndKeepsTheAudioWithItsPicture)
{
    const QString ffmpeg = tool_path(u"ffmpeg"_s);
    // The encoder settings and the result path close the final command in each case, whichever
    // parts are switched on.
    const QString tail = u"-c:v libx264 -preset fast -crf 23 -pix_fmt yuv420p -movflags +faststart out.mp4"_s;
    struct Case {
        const char *name;
        bool logo;
        bool watermark;
        bool is_3d;
        bool audio;
        QString expected; // after the program
    };
    // With an intro the sound must start later by the intro's length: 3.958333 s becomes 3958
    // whole milliseconds. A filtered stream cannot be copied, so that case encodes to AAC, while
    // the plain re-encode keeps -c:a copy.
    const Case cases[] = {
        {"both off: a plain re-encode", false, false, false, true,
         u"-y -i v.mp4 -filter_complex [0:v]null[base] -map [base] -map 0:a? -c:a copy "_s + tail},
        {"logo only, no audio", true, false, false, false,
         u"-y -i intro.mp4 -i v.mp4 -filter_complex [0:v][1:v]concat=n=2:v=1:a=0[base] -map [base] -an "_s + tail},
        {"logo and watermark: the audio of input 1, delayed by the intro", true, true, false, true,
         u"-y -i intro.mp4 -i v.mp4 -loop 1 -i wm.png -filter_complex [0:v][1:v]concat=n=2:v=1:a=0[base];"
         u"[2:v]format=rgba,scale=288:144,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'[wm];"
         u"[base][wm]overlay=1622:926:shortest=1[outv];[1:a]adelay=delays=3958:all=1[outa] -map [outv] "
         u"-map [outa] -c:a aac -b:a 192k "_s +
             tail},
        {"watermark only in 3D: two copies from input 1", false, true, true, false,
         u"-y -i v.mp4 -loop 1 -i wm.png -loop 1 -i wm.png -filter_complex [0:v]null[base];"
         u"[1:v]format=rgba,scale=144:72,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'[w1];"
         u"[2:v]format=rgba,scale=144:72,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'[w2];"
         u"[base][w1]overlay=806:998:shortest=1[tmpwm];[tmpwm][w2]overlay=1766:998:shortest=1[outv] -map [outv] "
         u"-an "_s +
             tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The intro length and the watermark size are filled in for every case, also where the
        // part is off. The expected strings then show that they have no effect without the
        // matching file.
        FinalInputs in{.video = u"v.mp4"_s,
                       .frame = FULL_HD,
                       .watermark_size = QSize(400, 200),
                       .is_3d = c.is_3d,
                       .has_audio = c.audio,
                       .intro_seconds = 3.958333,
                       .result = u"out.mp4"_s};
        // The presence of a path switches the part on: with logo_intro left unset the video
        // becomes input 0 and the graph starts from null instead of concat.
        if (c.logo)
            in.logo_intro = u"intro.mp4"_s;
        if (c.watermark)
            in.watermark = u"wm.png"_s;
        const QStringList args = final_args(in);
        // The program comes from tool_path and is checked by itself, so that the expected strings
        // can begin with the first argument.
        ASSERT_EQ(args.front(), ffmpeg);
        EXPECT_EQ(args.mid(1).join(u' '), c.expected);
    }

    // The intro is cut to at most 4 seconds and has no sound. Its audio is not needed, as the
    // final step takes the sound from the original video.
    EXPECT_EQ(intro_args(u"v.mp4"_s, u"t.mp4"_s).mid(1).join(u' '),
              u"-y -i v.mp4 -t 4.0 -c:v libx264 -preset fast -crf 23 -pix_fmt yuv420p -an t.mp4"_s);
    // The graph is passed through untouched, which is why a bare G will do here. Its copies value
    // of 2 turns into two -i entries for the same logo file.
    EXPECT_EQ(logo_intro_args(u"t.mp4"_s, u"l.png"_s, OverlayGraph{u"G"_s, 2}, u"i.mp4"_s).mid(1).join(u' '),
              u"-y -i t.mp4 -i l.png -i l.png -filter_complex G -map [outv] -c:v libx264 -preset medium -crf 18 "
              u"-pix_fmt yuv420p -an i.mp4"_s);
}

// Reading settings does not fail on a bad value: each key falls back by itself, so one wrong entry
// leaves its neighbours as they were saved.
TEST(EncodeBrandSettings, MissingOrUnusableValuesTakeTheDefaults)
{
    // An empty object stands for settings that were never saved: both marks are on, the video is
    // flat and no file is chosen.
    const EncodeBrandSettings defaults = EncodeBrandSettings::from_section(ordered_json::object());
    EXPECT_EQ(defaults.video_path, QString());
    EXPECT_EQ(defaults.brand, u"zelmark"_s);
    EXPECT_TRUE(defaults.include_logo);
    EXPECT_TRUE(defaults.include_watermark);
    EXPECT_FALSE(defaults.is_3d);

    // Two values have the wrong type. The number 12 gives an empty path, and the text "no" is not
    // read as false: include_watermark goes back to its default, true.
    const EncodeBrandSettings odd = EncodeBrandSettings::from_section(
        {{"video_path", 12}, {"brand", "acme"}, {"include_logo", false}, {"include_watermark", "no"}, {"is_3d", true}});
    EXPECT_EQ(odd.video_path, QString());
    EXPECT_EQ(odd.brand, u"acme"_s);
    EXPECT_FALSE(odd.include_logo);
    EXPECT_TRUE(odd.include_watermark);
    EXPECT_TRUE(odd.is_3d);
}

// ---- Runs through real ffmpeg.

class EncodeBrandRun : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from it, and C++ initialises
    // members in the order of their declaration.
    test::TempInstall install;
    QString overlays = install.path(u"overlays"_s);
    QString videos = install.path(u"videos"_s);
    // Not created in SetUp, so that a test can tell from its absence that a refused run wrote
    // nothing.
    QString branded = videos + u"/Branded"_s;
    // Both marks are on for acme, so a test has to supply acme's images or switch the parts off.
    // The empty video_path is filled in by video().
    ordered_json section = {
        {"video_path", ""}, {"brand", "acme"}, {"include_logo", true}, {"include_watermark", true}, {"is_3d", false}};
    // Output of the latest run; run() empties both lists first, so a test that runs the pipeline
    // several times sees one run at a time.
    QStringList log;
    QStringList progress;

    void SetUp() override
    {
        QDir().mkpath(overlays);
        QDir().mkpath(videos);
    }

    // A solid-colour overlay image.
    void overlay(const QString &name, QSize size, QColor colour)
    {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        // A failed assertion returns from this helper, not from the test that called it; the test
        // goes on and meets the missing image later.
        ASSERT_TRUE(image.save(overlays + u'/' + name));
    }

    QString video(const QString &name, test::ClipSpec spec)
    {
        const QString path = test::make_clip(videos + u'/' + name, spec);
        // Making a clip also selects it: the last call decides which video the next run brands.
        section["video_path"] = u8(path);
        return path;
    }

    // Runs the pipeline; returns the result path, or "ERROR: " and the failure's message.
    QString run(CancelFlag &cancel, const std::function<void(const QString &)> &on_log = {})
    {
        log.clear();
        progress.clear();
        // Only the engine's own Error becomes text here. Another exception leaves the helper and
        // fails the test, so it cannot pass for an expected refusal.
        try {
            return run_pipeline(
                section, overlays, cancel,
                [&](const QString &line) {
                    // The line is stored before the hook runs, and the hook runs inside the
                    // pipeline's own call. That lets a test press stop or look at the disk at the
                    // moment a step begins.
                    log.append(line);
                    if (on_log)
                        on_log(line);
                },
                [&](int percent, const QString &text) { progress.append(u"%1 %2"_s.arg(percent).arg(text)); });
        } catch (const Error &e) {
            return u"ERROR: "_s + e.message();
        }
    }
    // For runs that nobody stops: the flag is created here and stays unset.
    QString run()
    {
        CancelFlag cancel;
        return run(cancel);
    }

    // Sorted by name so that whole lists can be compared. A missing folder gives an empty list,
    // not an error.
    QStringList branded_files() const { return QDir(branded).entryList(QDir::Files, QDir::Name); }
};

TEST_F(EncodeBrandRun, IntroWithLogoThenTheVideoUnderAFaintWatermarkWithItsAudio)
{
    overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
    overlay(u"acme_watermark.png"_s, QSize(16, 16), Qt::white);
    // The extra dot in the name is deliberate: the result has to keep the full name
    // holiday.clip.mp4 and not be cut at the first dot.
    video(u"holiday.clip.mp4"_s, {.seconds = 1.0, .width = 96, .height = 64, .audio = true});

    const QString result = run();
    EXPECT_EQ(result, branded + u"/holiday.clip.mp4"_s) << u8(log.join(u'\n'));
    EXPECT_EQ(progress, (QStringList{u"25 Intro extracted"_s, u"50 Logo added"_s, u"100 Brand complete"_s}));
    // The temporary intro is gone; the logo intro stays after a normal run.
    EXPECT_EQ(branded_files(), (QStringList{u"00_intro_with_logo.mp4"_s, u"holiday.clip.mp4"_s}));
    // indexOf gives -1 for a line that is not there. Asking for extract >= 0 and then strictly
    // rising positions therefore also proves that the other two lines were logged.
    const int extract = int(log.indexOf(u"Extracting intro"_s));
    const int logo = int(log.indexOf(u"Adding intro logo"_s));
    const int final_step = int(log.indexOf(u"Concatenating and watermarking"_s));
    EXPECT_TRUE(extract >= 0 && extract < logo && logo < final_step);
    // Behind an intro the sound must come from the delayed filter output [outa]; mapping the
    // input's own audio would play it too early.
    EXPECT_TRUE(running_line(log, u"concat=n=2"_s).contains(u"-map [outa] -c:a aac"_s));

    const VideoInfo info = get_video_info(result);
    EXPECT_EQ(QSize(info.width, info.height), QSize(96, 64));
    EXPECT_TRUE(info.has_audio);
    // The intro (the whole 1-second clip here) plays before the clip itself.
    EXPECT_NEAR(info.duration, 2.0, 0.15);
}

// No overlay images exist in this test, so it also shows that a part that is switched off is not
// looked for.
TEST_F(EncodeBrandRun, BothBoxesOffReencodesThroughNull)
{
    video(u"plain.mp4"_s, {.seconds = 0.5});
    section["include_logo"] = false;
    section["include_watermark"] = false;
    EXPECT_EQ(run(), branded + u"/plain.mp4"_s);
    EXPECT_TRUE(running_line(log, u"[0:v]null[base]"_s).contains(u"-map [base] -an"_s)) << u8(log.join(u'\n'));
    EXPECT_EQ(branded_files(), QStringList{u"plain.mp4"_s});
    // Without a logo the intro is neither cut nor branded, so the 25 and 50 marks are not
    // reported.
    EXPECT_EQ(progress, QStringList{u"100 Brand complete"_s});
}

// Each case changes a few settings, expects one message and checks that the Branded folder was not
// even created. A good run at the end shows that the shared set-up itself is usable.
TEST_F(EncodeBrandRun, MissingVideoOrKitPartsAreRefusedBeforeWriting)
{
    overlay(u"zelmark.png"_s, QSize(40, 20), Qt::blue);
    video(u"clip.mp4"_s, {.seconds = 0.5});
    // It exists and has a video's extension, so it passes the path checks; the refusal has to come
    // from reading it.
    const QString notes = videos + u"/notes.mp4"_s;
    test::write_file(notes, "not a video");

    struct Case {
        const char *name;
        // Keys to lay over the shared section for one case; keys not named keep their fixture
        // values.
        ordered_json changes;
        QString message;
    };
    // The unreadable file comes with zelmark and no watermark so that the kit checks pass first.
    // With acme, the missing logo would be reported instead.
    const Case cases[] = {
        {"no video", {{"video_path", ""}}, u"Select a valid video."_s},
        {"missing video", {{"video_path", u8(videos + u"/gone.mp4"_s)}}, u"Select a valid video."_s},
        {"a folder is no video", {{"video_path", u8(videos)}}, u"Select a valid video."_s},
        {"a file that is no video",
         {{"video_path", u8(notes)}, {"brand", "zelmark"}, {"include_watermark", false}},
         u"Could not read notes.mp4: Invalid data found when processing input"_s},
        {"no logo for the kit",
         {{"brand", "acme"}},
         u"No logo found for acme in %1. Add it from Settings."_s.arg(QDir::toNativeSeparators(overlays))},
        // The built-in kit has no watermark: a ticked Watermark is not skipped silently.
        {"zelmark with Watermark ticked",
         {{"brand", "zelmark"}},
         u"Brand zelmark has no watermark image; untick Watermark or add one in Settings."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json saved = section;
        section.update(c.changes);
        // The folder is cleared before the run, so the check after it speaks about this case
        // alone.
        QDir(branded).removeRecursively();
        EXPECT_EQ(run(), u"ERROR: "_s + c.message);
        EXPECT_FALSE(QFileInfo::exists(branded));
        // refusal() gives the same answer as the run without starting it, but it does not open the
        // video: for the unreadable file it finds nothing wrong, and the run fails later.
        EXPECT_EQ(refusal(EncodeBrandSettings::from_section(section), overlays),
                  c.message.startsWith(u"Could not read"_s) ? std::nullopt : std::optional(c.message));
        section = saved;
    }

    section["brand"] = "zelmark";
    section["include_watermark"] = false;
    EXPECT_EQ(run(), branded + u"/clip.mp4"_s);
    // With no watermark to lay over, the joined video is already the final picture, so [base] is
    // mapped directly.
    EXPECT_TRUE(running_line(log, u"concat=n=2"_s).contains(u"-map [base]"_s));
}

TEST_F(EncodeBrandRun, StopDuringTheLogoStepRemovesAllThreeFiles)
{
    overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
    // This watermark has no kit name in front. The run still gets as far as the logo step with
    // Watermark ticked, although there is no acme_watermark.png.
    overlay(u"watermark.png"_s, QSize(16, 16), Qt::white);
    video(u"clip.mp4"_s, {.seconds = 1.0});
    // Files of an earlier run that this one replaces.
    test::write_file(branded + u"/00_intro_with_logo.mp4"_s, "earlier");
    test::write_file(branded + u"/clip.mp4"_s, "earlier");
    // A file the pipeline does not name must survive the clean-up, which rules out emptying the
    // whole folder.
    test::write_file(branded + u"/keep.txt"_s, "not ours");

    CancelFlag cancel;
    // The stop is set from the log hook as the logo step is announced: the cut intro has been made
    // by then, and the final step has not begun.
    const QString result = run(cancel, [&](const QString &line) {
        if (line == u"Adding intro logo"_s)
            cancel.set();
    });
    EXPECT_EQ(result, u"ERROR: Process cancelled."_s);
    // The earlier result is gone as well, though the run never reached the step that writes it:
    // its name belongs to this run's files.
    EXPECT_EQ(branded_files(), QStringList{u"keep.txt"_s});
}

// Black video with one white frame, and silent audio with one click at the same moment: after
// branding, the click must still sound under the white frame, behind the intro.
TEST_F(EncodeBrandRun, AudioStaysWithItsPictureBehindTheIntro)
{
    overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
    const int fps = 25;
    // Frame 125 at 25 fps is 125 / 25 = 5.0 s, the moment at which the sound source below clicks.
    const int flash_frame = 125; // 5.0 s: after the 4-second intro cut, so the intro has no flash
    const QString source = videos + u"/\u00c9t\u00e9 clip 1.mp4"_s;
    // Commas inside the expressions are escaped, because a plain comma would end the filter. The
    // accents and spaces in the file name also take the path through the whole pipeline.
    run_process(ffmpeg_args(
        "-v", "error", "-y", "-f", "lavfi", "-i",
        u"color=c=black:s=64x48:r=%1:d=6,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(n\\,%2)'"_s.arg(fps)
            .arg(flash_frame),
        "-f", "lavfi", "-i", u"aevalsrc='if(between(t\\,5.0\\,5.01)\\,0.9\\,0)':s=48000:d=6"_s, "-c:v", "libx264",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source));
    section["video_path"] = u8(source);
    section["include_watermark"] = false;
    const QString result = run();
    ASSERT_EQ(result, branded + u"/\u00c9t\u00e9 clip 1.mp4"_s) << u8(log.join(u'\n'));

    // The first white frame of the result, and the first loud sample.
    const QString gray = install.path(u"frames.gray"_s);
    const QString pcm = install.path(u"audio.pcm"_s);
    // Each frame shrinks to 4 x 4 grey pixels, 16 bytes, so frame i starts at byte i * 16 of the
    // raw file.
    run_process(ffmpeg_args("-v", "error", "-y", "-i", result, "-vf", "scale=4:4,format=gray", "-f", "rawvideo", gray));
    // Mono at 48000 samples a second, two bytes each with the low byte first; a sample's number
    // divided by 48000 is its time.
    run_process(ffmpeg_args("-v", "error", "-y", "-i", result, "-ac", "1", "-ar", "48000", "-f", "s16le", pcm));
    const QByteArray frames = test::read_file(gray);
    int white = -1;
    // The bound admits whole frames only, and white < 0 ends the search at the first hit.
    for (int i = 0; i * 16 + 16 <= frames.size() && white < 0; ++i) {
        int sum = 0;
        // char may be signed, and then a white byte of 255 would count as -1; the cast keeps it at
        // 255.
        for (int j = 0; j < 16; ++j)
            sum += static_cast<unsigned char>(frames[i * 16 + j]);
        if (sum / 16 > 200)
            white = i;
    }
    const QByteArray samples = test::read_file(pcm);
    qsizetype loud = -1;
    for (qsizetype i = 0; i + 1 < samples.size() && loud < 0; i += 2) {
        // The two bytes are joined by hand, so the result does not depend on the machine's byte
        // order: 0x41 and 0x1F give 0x1F41, which is 8001 and just passes the limit below.
        const qint16 v = qint16(quint16(static_cast<unsigned char>(samples[i])) |
                                (quint16(static_cast<unsigned char>(samples[i + 1])) << 8));
        if (std::abs(int(v)) > 8000)
            loud = i / 2;
    }
    // Both numbers stay at -1 when nothing was found; going on would turn that into a meaningless
    // time.
    ASSERT_GE(white, 0);
    ASSERT_GE(loud, 0);
    const double picture = double(white) / fps;
    const double sound = double(loud) / 48000.0;
    // 4 s of intro, then the flash 5 s into the clip; the click within one frame of it.
    EXPECT_NEAR(picture, 9.0, 1.0 / fps);
    // One frame is 1 / 25 = 0.04 s. Sound left undelayed would be about 4 s early and miss this by
    // far.
    EXPECT_NEAR(sound, picture, 1.0 / fps) << "picture " << picture << " s, sound " << sound << " s";
}

// A run's working files never sit where another tool, another copy of the program or another user
// could pick them up: only the Branded folder and a private temporary folder see files, and the
// temporary folder is gone when the run ends.
TEST_F(EncodeBrandRun, WorkingFilesStayInAPrivateFolderThatGoesWithTheRun)
{
    QTemporaryDir system_temp;
    // Declared after system_temp, so the old TMPDIR comes back before the folder is removed, and
    // the folder itself is created in the ordinary place.
    test::EnvOverride tmpdir("TMPDIR", system_temp.path());
    overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
    overlay(u"acme_watermark.png"_s, QSize(16, 16), Qt::white);
    video(u"clip one.mp4"_s, {.seconds = 1.0, .audio = true});
    // Hidden entries are listed too, so a left-over dot file would show up.
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };

    QStringList during;
    QFile::Permissions permissions;
    CancelFlag cancel;
    const QString result = run(cancel, [&](const QString &line) {
        if (line != u"Adding intro logo"_s)
            return;
        const QStringList work = entries(system_temp.path());
        // Inside the hook a failed assertion leaves only the lambda and the run goes on; during
        // then stays empty and the comparison after the run fails as well.
        ASSERT_EQ(work.size(), 1);
        EXPECT_TRUE(work.front().startsWith(u"quorrin-"_s));
        permissions = QFileInfo(system_temp.filePath(work.front())).permissions();
        during = entries(system_temp.filePath(work.front()));
    });
    ASSERT_EQ(result, branded + u"/clip one.mp4"_s) << u8(log.join(u'\n'));
    EXPECT_EQ(during, QStringList{u"intro_temp.mp4"_s});
    // Only the group and other bits are compared, and none may be set; what the owner may do is
    // left open.
    EXPECT_EQ(permissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                             QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_EQ(entries(system_temp.path()), QStringList());
    EXPECT_EQ(entries(videos), (QStringList{u"Branded"_s, u"clip one.mp4"_s}));
    EXPECT_EQ(branded_files(), (QStringList{u"00_intro_with_logo.mp4"_s, u"clip one.mp4"_s}));
}

TEST_F(EncodeBrandRun, ThreeDimensionalVideoGetsBothMarksInEachHalf)
{
    overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
    // Wider than its limit, so it is scaled down: 15 % of a 128-pixel half is 19.2, cut to 19.
    overlay(u"acme_watermark.png"_s, QSize(400, 400), Qt::white);
    const QString source = video(u"sbs.mp4"_s, {.seconds = 1.0, .width = 256, .height = 96});
    section["is_3d"] = true;
    const QString result = run();
    ASSERT_EQ(result, branded + u"/sbs.mp4"_s) << u8(log.join(u'\n'));

    // A frame of the intro (logo and watermark) and a frame of the source at the same time.
    const auto frame = [&](const QString &file, double seconds, const QString &png) {
        run_process(ffmpeg_args("-v", "error", "-y", "-ss", QString::number(seconds), "-i", file, "-frames:v", "1",
                                install.path(png)));
        return QImage(install.path(png)).convertToFormat(QImage::Format_RGB888);
    };
    // The intro is cut from the start of the clip, so 0.5 s shows the same source picture in both
    // files and differences come from the marks and the encoding.
    const QImage branded_frame = frame(result, 0.5, u"branded.png"_s);
    const QImage plain = frame(source, 0.5, u"plain.png"_s);
    ASSERT_EQ(branded_frame.size(), QSize(256, 96));
    // Logo: 96 x 48 centred in each 128-pixel half (x 16 and 144, y 24): red at both centres.
    for (const QPoint centre : {QPoint(64, 48), QPoint(192, 48)}) {
        // The limits are loose because the colour went through two lossy encodes and is not pure
        // red any more.
        const QColor c = branded_frame.pixelColor(centre);
        EXPECT_GT(c.red(), 180) << centre.x();
        EXPECT_LT(c.green(), 90) << centre.x();
    }
    // Watermark: 19 x 19 (15 % of a half) at x 99 and 227, y 67, at a fifth of its opacity: white at
    // 0.2 lightens every pixel below it by a fifth of its distance to white; beside it nothing changes.
    const auto mean_lightness = [](const QImage &image, const QRect &rect) {
        // QRect's bottom() and right() are the last row and column inside the rectangle, so the
        // loops include them.
        double sum = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                sum += image.pixelColor(x, y).lightness();
        return sum / (rect.width() * rect.height());
    };
    // Left edges of the marks: 128 - 19 - 10 = 99 and 256 - 19 - 10 = 227.
    for (const int x1 : {99, 227}) {
        SCOPED_TRACE(x1);
        // The logo ends at row 71 and the mark covers rows 67 to 85, so rows 74 to 83 show the
        // watermark alone.
        const QRect under(x1 + 3, 74, 13, 10); // below the logo, inside the mark
        const double before = mean_lightness(plain, under);
        const double after = mean_lightness(branded_frame, under);
        // For example, a mean of 100 before should rise by 0.2 * 155 = 31.
        EXPECT_NEAR(after - before, 0.2 * (255 - before), 8.0);
        const QRect beside(x1 - 20, 74, 13, 10);
        EXPECT_NEAR(mean_lightness(branded_frame, beside), mean_lightness(plain, beside), 6.0);
    }
}

// Not a check but a look: with QRN_SCREENSHOT_DIR set, brands a side-by-side clip with the shipped
// logo (also standing in as the watermark) and saves one frame of the intro, one of the body and the
// video itself.
TEST_F(EncodeBrandRun, PictureOfABranded3DFrame)
{
    const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
    if (out.isEmpty())
        GTEST_SKIP() << "QRN_SCREENSHOT_DIR not set";
    const QString logo = QStringLiteral(QRN_SOURCE_DIR) + u"/assets/install/overlays/zelmark.png"_s;
    ASSERT_TRUE(QFile::copy(logo, overlays + u"/acme_overlogo.png"_s));
    ASSERT_TRUE(QFile::copy(logo, overlays + u"/acme_watermark.png"_s));
    // At 6 seconds the clip is longer than the 4-second intro, so the frame at 1.0 s comes from
    // the intro and the one at 6.0 s from 2 s into the body.
    video(u"sbs.mp4"_s, {.seconds = 6.0, .width = 1280, .height = 360, .audio = true});
    section["is_3d"] = true;
    const QString result = run();
    ASSERT_EQ(result, branded + u"/sbs.mp4"_s) << u8(log.join(u'\n'));
    QDir().mkpath(out);
    // QFile::copy does not overwrite, so the video of an earlier look has to go first.
    QFile::remove(out + u"/encode_brand_3d.mp4"_s);
    QFile::copy(result, out + u"/encode_brand_3d.mp4"_s);
    const std::pair<double, const char *> frames[] = {{1.0, "encode_brand_3d_intro.png"},
                                                      {6.0, "encode_brand_3d_body.png"}};
    for (const auto &[seconds, name] : frames)
        run_process(
            ffmpeg_args("-v", "error", "-y", "-ss", seconds, "-i", result, "-frames:v", "1", out + u'/' + qs(name)));
}
