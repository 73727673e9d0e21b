/*
 * Checks the settings, command lines, filter graphs, clip selection and input validation of the
 * encode and merge step without encoding any video. The graph and command tests compare exact
 * strings, so a change in rounding, escaping or filter order shows up here first. The clip tests
 * use one-byte files, as only names, paths and metadata records decide which clips are chosen. The
 * pipeline itself is started only with settings it must reject, and first_problem has to give the
 * same answer as the run.
 */
#include "quorrin/engine/video/encode_merge_pipeline.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/text.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::encode_merge;
using namespace Qt::StringLiterals;

namespace {

// Gives the message of the Error a run ends with. A run that unexpectedly succeeds returns a
// marker text instead, so the comparison in the test fails with something readable.
QString run_failure(const ordered_json &section)
{
    CancelFlag cancel;
    try {
        encode_merge::run_pipeline(section, cancel, {}, {});
    } catch (const Error &e) {
        return e.message();
    }
    return u"<no failure>"_s;
}

// One event of a run record, stating that a segment is contained in a joined video. The flag is
// plain JSON and defaults to true, so a test can pass false to switch the claim off.
ordered_json event(const QString &segment, const QString &joined, const ordered_json &represented = true)
{
    return {{"event_id", "e"},
            {"primary_video_path", u8(segment)},
            {"chain_id", "chain_1"},
            {"joined_output_path", u8(joined)},
            {"represented_by_joined_output", represented}};
}

void write_metadata(const QString &path, const ordered_json &doc)
{
    test::write_file(path, json_file_bytes(doc));
}

// Wraps events in the layout of a run record. The argument may be any JSON value, which lets a
// test put a string where a list belongs.
ordered_json run_record(const ordered_json &events)
{
    return {
        {"schema_version", 3}, {"scenario", ordered_json::object()}, {"run", {{"run_id", "x"}, {"events", events}}}};
}

} // namespace

TEST(EncodeMergeSettings, NumbersAreWholeNumbersOrTheirTextAndMissingKeysTakeDefaults)
{
    // An empty section must be usable as it stands.
    const EncodeMergeSettings defaults = EncodeMergeSettings::from_section(ordered_json::object());
    EXPECT_EQ(defaults.width, 1536);
    EXPECT_EQ(defaults.height, 1536);
    EXPECT_EQ(defaults.fps, 24);
    EXPECT_EQ(defaults.cross_x, 10);
    EXPECT_EQ(defaults.truncate, 0);
    // Only an explicit "None" skips the branded intro.
    EXPECT_EQ(defaults.brand, u"zelmark"_s);
    EXPECT_EQ(defaults.brand_intro_mode, u"Overlay on first"_s);

    // A float without a fraction, text with blanks around it and text with a plus sign all count
    // as whole numbers. A null brand falls back to the default, unlike a null number, which is
    // rejected below.
    const EncodeMergeSettings read = EncodeMergeSettings::from_section(
        {{"width", 24.0}, {"height", " 12 "}, {"fps", "+30"}, {"title", "T"}, {"brand", nullptr}});
    EXPECT_EQ(read.width, 24);
    EXPECT_EQ(read.height, 12);
    EXPECT_EQ(read.fps, 30);
    EXPECT_EQ(read.title, u"T"_s);
    EXPECT_EQ(read.brand, u"zelmark"_s);

    // The last value is 2^32, which does not fit a 32-bit int and must be refused rather than
    // wrapped to 0.
    for (const ordered_json &bad : {ordered_json(12.5), ordered_json("wide"), ordered_json(nullptr), ordered_json(true),
                                    ordered_json::array(), ordered_json(4294967296LL)}) {
        ordered_json section = ordered_json::object();
        section["cross_x"] = bad;
        try {
            EncodeMergeSettings::from_section(section);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const Error &e) {
            // The message quotes the value as JSON, so text appears with its quotation marks, as
            // in "wide".
            EXPECT_EQ(e.message(), u"The Encode Merge setting cross_x is not a whole number: "_s + qs(bad.dump()));
        }
    }
}

TEST(EncodeMergeNames, WigglePresetsAndChoices)
{
    EXPECT_EQ(wiggle_preset_names(), (QStringList{u"Custom"_s, u"Low"_s, u"Medium"_s, u"High"_s, u"Scatter"_s}));
    EXPECT_EQ(brand_choices(), (QStringList{u"None"_s, u"zelmark"_s}));
    EXPECT_EQ(intro_modes(), (QStringList{u"Overlay on first"_s, u"Duplicate first"_s}));
    // Custom is offered as a name but has no preset behind it, so callers must expect a null
    // pointer.
    EXPECT_EQ(find_wiggle_preset(u"Custom"_s), nullptr);
    const WigglePreset *scatter = find_wiggle_preset(u"Scatter"_s);
    ASSERT_NE(scatter, nullptr);
    EXPECT_EQ(scatter->cam_motion, 12);
    EXPECT_EQ(scatter->s_wiggle, 5);
    EXPECT_EQ(scatter->wiggle_mode, "Scatter");
    EXPECT_EQ(find_wiggle_preset(u"Medium"_s)->s_wiggle, 9);
}

TEST(EncodeMergeGraphs, ClipEncodeCommand)
{
    // Scaling with "increase" makes the picture cover the whole target, and the crop then cuts the
    // overhang, so there are no bars and no distortion. A 1920x1080 source for 1536x1536 becomes
    // about 2731x1536 before its sides are cut.
    EXPECT_EQ(clip_filter_chain(1536, 1536, 24, 0),
              u"scale=1536:1536:force_original_aspect_ratio=increase,crop=1536:1536,fps=24"_s);
    // setpts moves the first kept frame back to time zero after the trim; otherwise the clip would
    // keep a gap where the dropped frames were.
    EXPECT_EQ(clip_filter_chain(640, 360, 30, 5), u"trim=start_frame=5,setpts=PTS-STARTPTS,"
                                                  u"scale=640:360:force_original_aspect_ratio=increase,"
                                                  u"crop=640:360,fps=30"_s);
    // Paths with a blank stay single list entries and need no quoting. -an drops the clip's own
    // sound. Element 0 of the list is left out of the comparison.
    const QStringList args = clip_encode_args(u"/in/a b.mp4"_s, u"/out/a b.mp4"_s, 64, 48, 24, 0);
    EXPECT_EQ(args.mid(1),
              (QStringList{u"-y"_s, u"-i"_s, u"/in/a b.mp4"_s, u"-vf"_s,
                           u"scale=64:48:force_original_aspect_ratio=increase,crop=64:48,fps=24"_s, u"-c:v"_s,
                           u"libx264"_s, u"-preset"_s, u"medium"_s, u"-crf"_s, u"18"_s, u"-pix_fmt"_s, u"yuv420p"_s,
                           u"-movflags"_s, u"+faststart"_s, u"-an"_s, u"/out/a b.mp4"_s}));
}

TEST(EncodeMergeGraphs, IntroGeometryTruncatesTowardZero)
{
    // Expected values are logo width and height, logo x and y, title y and font size. They fit a
    // logo width of 75 percent of the shorter side, a centred logo moved down by a tenth of the
    // height, a title at a fifth of the height and a font of 4 percent of the width. For
    // 1920x1080: 0.75 * 1080 = 810, x = (1920 - 810) / 2 = 555, y = 337.5 + 108 = 445.5, cut to
    // 445, title at 216, font 76.8, cut to 76.
    const struct {
        QSize logo;
        int width, height;
        IntroGeometry expected;
    } cases[] = {
        {{1024, 512}, 1536, 1536, {1152, 576, 192, 633, 307, 61}},
        {{1024, 512}, 1920, 1080, {810, 405, 555, 445, 216, 76}},
        // Small frames: the font never drops below 30 px; a logo taller than wide.
        {{300, 400}, 64, 64, {48, 64, 8, 6, 12, 30}},
        // A tall logo reaching above the top: y is -0.5, truncated toward zero to 0 (not -1).
        {{37, 61}, 100, 50, {37, 61, 31, 0, 10, 30}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(intro_geometry(c.logo, c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(EncodeMergeGraphs, TitleAndFontAreEscapedForEveryParsingLevel)
{
    // A title is unpacked up to three times: by the graph's quoting, by the option parser and by
    // drawtext's text expansion. Four backslashes therefore become two and then one. The percent
    // sign needs two, which reach the expansion step as \%, while a colon needs one, as it matters
    // only to the option parser. Semicolons and equals signs are covered by the surrounding
    // quotes.
    const struct {
        QString title;
        QString value;
    } cases[] = {
        {u"Plain Title"_s, u"'Plain Title'"_s},
        // The option parser sees It\'s: a backslash before the apostrophe.
        {u"It's"_s, u"'It\\'\\''s'"_s},
        {u"50% off: part 1, [final]"_s, u"'50\\\\% off\\: part 1, [final]'"_s},
        {u"back\\slash"_s, u"'back\\\\\\\\slash'"_s},
        {u"a;b=c"_s, u"'a;b=c'"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(drawtext_text_value(c.title), c.value) << u8(c.title);

    // A path is not expanded by drawtext, so it is escaped for one level less than a title; the
    // colon after a drive letter still needs its backslash.
    EXPECT_EQ(drawtext_fontfile_value(u"C:/Windows/Fonts/times.ttf"_s), u"'C\\:/Windows/Fonts/times.ttf'"_s);
    EXPECT_EQ(drawtext_fontfile_value(u"/f/it's:x.ttf"_s), u"'/f/it\\'\\''s\\:x.ttf'"_s);
}

TEST(EncodeMergeGraphs, IntroGraphPlacesLogoAndTitle)
{
    const IntroGeometry g = intro_geometry({1024, 512}, 1536, 1536);
    // The logo is scaled first and laid over the clip, and the title is then drawn on top of that.
    // drawtext centres the title itself, since only it knows the rendered width.
    EXPECT_EQ(intro_filter_graph(g, u"Night Ride"_s, u"C:/Windows/Fonts/times.ttf"_s),
              u"[1:v]scale=1152:576[logo];[0:v][logo]overlay=192:633:format=auto[v1];[v1]drawtext="
              u"fontfile='C\\:/Windows/Fonts/times.ttf':text='Night Ride':fontcolor=#E8E0E0:fontsize=61:"
              u"x=(w-text_w)/2:y=307:shadowcolor=black:shadowx=3:shadowy=3[outv]"_s);
    // Depends on the machine: the font the intro uses must exist where the tests run.
    EXPECT_TRUE(QFileInfo(title_font_file()).isFile()) << u8(title_font_file());
}

TEST(EncodeMergeGraphs, CrossfadeChain)
{
    // The length is frames divided by fps, but at least 0.05 s: 1 / 30 is about 0.033 and is
    // raised. An fps of 0 must not divide by zero; the result equals that of 1 fps.
    EXPECT_DOUBLE_EQ(crossfade_seconds(12, 24), 0.5);
    EXPECT_DOUBLE_EQ(crossfade_seconds(0, 24), 0.05);
    EXPECT_DOUBLE_EQ(crossfade_seconds(1, 30), 0.05);
    EXPECT_DOUBLE_EQ(crossfade_seconds(10, 0), 10.0);

    QString last;
    // Each offset is the length merged so far minus one fade: 5 - 0.5 = 4.5, then (4.5 + 4) - 0.5
    // = 8. The label written to last names the output of the final fade, ready for -map.
    EXPECT_EQ(xfade_filter_graph({5.0, 4.0, 6.0}, 0.5, &last),
              u"[0:v][1:v]xfade=transition=fade:duration=0.500000:offset=4.500000[x1];"
              u"[x1][2:v]xfade=transition=fade:duration=0.500000:offset=8.000000[x2]"_s);
    EXPECT_EQ(last, u"[x2]"_s);
    // A clip shorter than the fade never pushes an offset below 0.
    EXPECT_EQ(xfade_filter_graph({0.02, 1.0}, 0.05, &last),
              u"[0:v][1:v]xfade=transition=fade:duration=0.050000:offset=0.000000[x1]"_s);
    EXPECT_EQ(last, u"[x1]"_s);
}

TEST(EncodeMergeGraphs, AudioGraphFadesOutOverTheLastFiveSeconds)
{
    // The loop has no end of its own, so atrim cuts it to the length of the video. The fade-out
    // starts five seconds before that, at 12.5 - 5 = 7.5.
    EXPECT_EQ(audio_filter_graph(12.5), u"[1:a]aloop=loop=-1:size=2e+09,atrim=0:12.500000,volume=0.8,"
                                        u"afade=t=in:st=0:d=5,afade=t=out:st=7.500000:d=5[audio]"_s);
    // 4 - 5 would be negative, so the fade-out starts at 0 and overlaps the fade-in.
    EXPECT_EQ(audio_filter_graph(4.0), u"[1:a]aloop=loop=-1:size=2e+09,atrim=0:4.000000,volume=0.8,"
                                       u"afade=t=in:st=0:d=5,afade=t=out:st=0.000000:d=5[audio]"_s);
}

TEST(EncodeMergeClips, ListsMp4FilesSortedByNameIgnoringCase)
{
    QTemporaryDir dir;
    for (const QString &name : {u"b.MP4"_s, u"A.mp4"_s, u"c.mov"_s, u"notes.txt"_s, u"C.Mp4"_s, u".hidden.mp4"_s})
        test::write_file(dir.filePath(name), "x");
    // A folder with a matching name must not be taken for a clip.
    QDir(dir.path()).mkdir(u"folder.mp4"_s);
    QStringList names;
    for (const QString &clip : list_source_clips(dir.path()))
        names.append(QFileInfo(clip).fileName());
    // The extension matches in any case and hidden files count. The dot sorts ahead of the
    // letters, and ignoring case puts b.MP4 between A.mp4 and C.Mp4.
    EXPECT_EQ(names, (QStringList{u".hidden.mp4"_s, u"A.mp4"_s, u"b.MP4"_s, u"C.Mp4"_s}));
}

TEST(EncodeMergeClips, ScenarioRecordsLetJoinedVideosStandInForTheirSegments)
{
    test::TempInstall install;
    QTemporaryDir source;
    QStringList clips;
    for (const QString &name : {u"001.mp4"_s, u"002.mp4"_s, u"003.mp4"_s}) {
        test::write_file(source.filePath(name), "x");
        clips.append(source.filePath(name));
    }
    // The joined video lies outside the source folder, so it can enter the result only through the
    // metadata.
    const QString joined = install.layout().output_dir + u"/scenarios/joined/Film_20250301_143005_chain_1_joined.mp4"_s;
    test::write_file(joined, "x");
    const QString runs = install.layout().scenario_runs_dir;

    // The real record: two segments of the chain are among the clips, the third is elsewhere.
    write_metadata(
        runs + u"/Film_20250301_143005/metadata.json"_s,
        run_record({event(source.filePath(u"002.mp4"_s), joined), event(source.filePath(u"./003.mp4"_s), joined),
                    event(u"/elsewhere/004.mp4"_s, joined)}));
    // Records that must be skipped without harm.
    write_metadata(runs + u"/a/metadata.json"_s, run_record({event(clips[0], joined, false)}));
    // Here the joined file does not exist. Dropping the segment would lose its footage, so the
    // clip has to stay.
    write_metadata(runs + u"/b/metadata.json"_s, run_record({event(clips[0], runs + u"/missing.mp4"_s)}));
    write_metadata(runs + u"/c/metadata.json"_s, run_record("not a list"));
    // This record is wrong twice over: it lies one folder deeper than the real one, and its run is
    // not an object.
    write_metadata(runs + u"/d/deeper/metadata.json"_s, ordered_json{{"run", "not an object"}});
    write_metadata(runs + u"/e/metadata.json"_s, ordered_json::array());
    test::write_file(runs + u"/f/metadata.json"_s, "{ broken");
    write_metadata(runs + u"/g/other.json"_s, run_record({event(clips[0], joined)}));

    QStringList log;
    const QStringList result = scenario_preferred_files(clips, [&](const QString &line) { log.append(line); });
    // The first clip survives although several of the skipped records claim it, which shows that
    // none of them took effect. The segment written as ./003.mp4 is still recognised, so paths are
    // compared in normalised form.
    EXPECT_EQ(result, (QStringList{clips[0], joined}));
    // Two are reported, not three: the segment in /elsewhere was never among the clips.
    EXPECT_EQ(log,
              QStringList{u"Scenario metadata: preferred joined chain videos and skipped 2 represented segment(s)."_s});

    // Without matching segments, or without a runs folder, the list stays as it is.
    log.clear();
    // The log stays silent when nothing was replaced.
    EXPECT_EQ(scenario_preferred_files(clips.mid(0, 1), [&](const QString &line) { log.append(line); }),
              clips.mid(0, 1));
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(scenario_preferred_files(clips, install.path(u"no-runs"_s), {}), clips);
}

TEST(EncodeMergeClips, JoinedVideoAlreadyInTheFolderIsListedOnce)
{
    test::TempInstall install;
    QTemporaryDir source;
    const QString a = source.filePath(u"a.mp4"_s);
    const QString b = source.filePath(u"b.mp4"_s);
    const QString joined = source.filePath(u"Z_joined.MP4"_s);
    for (const QString &f : {a, b, joined})
        test::write_file(f, "x");
    write_metadata(install.layout().scenario_runs_dir + u"/r/metadata.json"_s,
                   run_record({event(a, joined), event(b, joined)}));
    const QStringList clips = list_source_clips(source.path());
    // The joined video is both a clip found in the folder and the replacement for a and b, and it
    // must not be merged twice.
    EXPECT_EQ(scenario_preferred_files(clips, {}), QStringList{QDir::cleanPath(joined)});
}

TEST(EncodeMergePipeline, InvalidSettingsFailBeforeAnythingIsWritten)
{
    test::TempInstall install;
    QTemporaryDir source;
    QTemporaryDir empty;
    test::write_file(source.filePath(u"001.mp4"_s), "x");
    const ordered_json base = {{"source_folder", u8(source.path())},
                               {"title", "Good Title"},
                               {"width", 64},
                               {"height", 64},
                               {"fps", 24},
                               {"audio_path", ""}};
    // Returns a copy of the valid base with one key replaced, so each case fails for a single
    // reason.
    const auto with = [&](const char *key, const ordered_json &value) {
        ordered_json s = base;
        s[key] = value;
        return s;
    };
    // Covers a folder that is empty text, missing or really a file, a title that is too short once
    // trimmed, numbers that are unreadable or out of range, a folder without clips, and an audio
    // path that is missing or a directory.
    const struct {
        ordered_json section;
        QString message;
    } cases[] = {
        {with("source_folder", ""), u"Select a valid source folder."_s},
        {with("source_folder", u8(install.path(u"missing"_s))), u"Select a valid source folder."_s},
        {with("source_folder", u8(source.filePath(u"001.mp4"_s))), u"Select a valid source folder."_s},
        {with("title", "  ab  "), u"Title must be at least 3 characters."_s},
        {with("width", "wide"), u"The Encode Merge setting width is not a whole number: \"wide\""_s},
        {with("cross_x", 1.5), u"The Encode Merge setting cross_x is not a whole number: 1.5"_s},
        {with("fps", 0), u"FPS must be a positive whole number, not 0."_s},
        {with("width", 321), u"Width must be a positive even number (video encoders need even sizes), not 321."_s},
        {with("height", -64), u"Height must be a positive even number (video encoders need even sizes), not -64."_s},
        {with("height", 0), u"Height must be a positive even number (video encoders need even sizes), not 0."_s},
        {with("source_folder", u8(empty.path())), u"No mp4 files found in source folder."_s},
        {with("audio_path", u8(install.path(u"nothing.mp3"_s))),
         u"Select a valid audio file or clear the Audio file field."_s},
        {with("audio_path", u8(source.path())), u"Select a valid audio file or clear the Audio file field."_s},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_failure(c.section), c.message) << c.section.dump();
        // The tab asks the same question before it starts a job.
        EXPECT_EQ(first_problem(c.section).value_or(u"<none>"_s), c.message) << c.section.dump();
    }
    // After all the failed runs the source folder still holds only its clip, so nothing was
    // created before the checks were done.
    EXPECT_EQ(QDir(source.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"001.mp4"_s});
    // The valid base passes although its clip is a single byte: this check does not look inside
    // the videos.
    EXPECT_EQ(first_problem(base), std::nullopt);

    // A folder holding nothing but this title's own result has no clips to merge.
    test::write_file(empty.filePath(u"Good_Title.mp4"_s), "x");
    // The folder now has an mp4, but it is the file this title would write, so the answer is the
    // same as for an empty folder.
    EXPECT_EQ(first_problem(with("source_folder", u8(empty.path()))).value_or(u"<none>"_s),
              u"No mp4 files found in source folder."_s);
}

TEST(EncodeMergeClips, OwnOutputsAreNeverSources)
{
    const QStringList clips{u"/v/001.mp4"_s,
                            u"/v/My_Clip_Part_1.mp4"_s,
                            u"/v/my_clip_part_1.NOAUDIO.mp4"_s,
                            u"/v/_logo_title_zelmark_001.mp4"_s,
                            u"/v/Other_Title.mp4"_s,
                            u"/v/zz.mp4"_s};
    QStringList left_out;
    // The final name is made from the title exactly as the run makes it.
    EXPECT_EQ(without_own_outputs(clips, u"  My Clip: Part 1 "_s, &left_out),
              (QStringList{u"/v/001.mp4"_s, u"/v/Other_Title.mp4"_s, u"/v/zz.mp4"_s}));
    EXPECT_EQ(left_out, (QStringList{u"My_Clip_Part_1.mp4"_s, u"my_clip_part_1.NOAUDIO.mp4"_s,
                                     u"_logo_title_zelmark_001.mp4"_s}));
    // Another title's result is an ordinary clip.
    EXPECT_EQ(without_own_outputs(clips, u"Other"_s).size(), 5);
}
