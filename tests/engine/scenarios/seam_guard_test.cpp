// ctest-labels: comfyui ffmpeg
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/colour_match.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/engine/scenarios/seam_guard.h"

#include "support/clips.h"
#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace seam_guard_test {

// Mid-tone vertical stripes 4 pixels wide (aligned to the 2x2 chroma blocks of yuv420p, so encoding
// keeps their colours) over gentle gradients: a scroll of 2 pixels changes every pixel.
QString write_striped_image(const QString &path)
{
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgb(80 + 40 * ((x / 4) % 2) + y / 2, 95 + 30 * ((x / 4) % 2), 70 + x / 2));
    QDir().mkpath(QFileInfo(path).path());
    write_image(image, path);
    return path;
}

// Every frame of a video as images, in order.
std::vector<QImage> frames_of(const QString &video)
{
    QTemporaryDir dir;
    run_process(ffmpeg_args("-y", "-i", video, QDir(dir.path()).filePath(u"%04d.png"_s)));
    std::vector<QImage> out;
    for (const QString &name : QDir(dir.path()).entryList({u"*.png"_s}, QDir::Files, QDir::Name))
        out.push_back(read_first_frame(QDir(dir.path()).filePath(name)));
    return out;
}

// The measure of the checks: CIE76 distance between the mean CIELAB colours of two pictures.
double mean_colour_distance(const QImage &a, const QImage &b)
{
    return delta_e(colour_stats(a).mean, colour_stats(b).mean);
}

ScenarioProject chain_project(const ScenarioBench &bench, const QString &name, int events)
{
    ScenarioProject project = tiny_project(name);
    project.events.push_back(source_event(bench.image, bench.workflow));
    for (int i = 1; i < events; ++i)
        project.events.push_back(dependent_event(project.events.back(), bench.workflow));
    return project;
}

struct SeamFigures {
    double worst_seam = 0;        // largest distance of a frame on either side of a seam from the reference
    double end = 0;               // distance of the chain's last frame from the reference
    double most_alike_seam = 255; // smallest content difference between the two frames of a seam
};

// Seams of a joined chain whose clips have `lengths` frames each in the joined video.
SeamFigures seam_figures(const std::vector<QImage> &frames, const std::vector<int> &lengths, const QImage &reference)
{
    SeamFigures f;
    int boundary = 0;
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        boundary += lengths[i];
        const QImage &before = frames.at(size_t(boundary - 1));
        const QImage &after = frames.at(size_t(boundary));
        f.worst_seam =
            std::max({f.worst_seam, mean_colour_distance(before, reference), mean_colour_distance(after, reference)});
        f.most_alike_seam = std::min(f.most_alike_seam, content_difference(before, after));
    }
    f.end = mean_colour_distance(frames.back(), reference);
    return f;
}

} // namespace seam_guard_test

using namespace seam_guard_test;

TEST(SeamGuard, RepeatRuleAndJoinGraph)
{
    struct Row {
        double seam, next;
        bool repeated;
    };
    const Row rows[] = {
        {0.4, 0.0, true},                       // a still clip: any re-encode of the same frame is a repeat
        {1.9, 0.0, true},                       // up to the floor
        {2.5, 0.0, false},                      // a still clip that changed: a new picture
        {3.0, 20.0, true},                      // a moving clip: far closer than its own motion
        {5.9, 12.0, true},  {6.5, 40.0, false}, // never beyond the absolute limit
        {9.0, 10.0, false},                     // as different as the motion itself
    };
    for (const Row &row : rows)
        EXPECT_EQ(is_repeated_frame(row.seam, row.next), row.repeated) << row.seam << " / " << row.next;

    const std::vector<SeamClip> clips{
        {.video = u"a.mp4"_s, .fps = 18, .drop_first_frame = false, .lut_file = u"C:\\t\\it's 1.cube"_s},
        {.video = u"b.mp4"_s, .fps = 16, .drop_first_frame = true, .lut_file = {}},
    };
    EXPECT_EQ(u8(seamless_join_filter(clips, false)),
              u8(u"[0:v]setpts=PTS-STARTPTS,lut3d=file='C\\:/t/it\\'\\''s 1.cube'[v0];"
                 u"[1:v]trim=start_frame=1,setpts=PTS-STARTPTS[v1];[v0][v1]concat=n=2:v=1:a=0[v]"_s));
    EXPECT_EQ(u8(seamless_join_filter(clips, true)),
              u8(u"[0:v]setpts=PTS-STARTPTS,lut3d=file='C\\:/t/it\\'\\''s 1.cube'[v0];[0:a]asetpts=PTS-STARTPTS[a0];"
                 u"[1:v]trim=start_frame=1,setpts=PTS-STARTPTS[v1];[1:a]atrim=start=0.062500,asetpts=PTS-STARTPTS[a1];"
                 u"[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]"_s));
    EXPECT_EQ(
        seamless_join_arguments(clips, u"G"_s, false, 0, u"o.mp4"_s),
        (QStringList{u"-y"_s, u"-i"_s, u"a.mp4"_s, u"-i"_s, u"b.mp4"_s, u"-filter_complex"_s, u"G"_s, u"-map"_s,
                     u"[v]"_s, u"-r"_s, u"18"_s, u"-c:v"_s, u"libx264"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"o.mp4"_s}));
    EXPECT_EQ(seamless_join_arguments(clips, u"G"_s, true, 24, u"o.mp4"_s).mid(7, 6),
              (QStringList{u"-map"_s, u"[v]"_s, u"-map"_s, u"[a]"_s, u"-r"_s, u"24"_s}));
}

// Six renders that each push red up 4 % and brightness 2 %: without the guard the chain ends far from
// its start and every seam repeats a frame; with it, seams and end stay close and nothing repeats. The
// guard-off run is also the plain runner: stream copy, no records, nothing extra on disk.
TEST(SeamGuard, DriftingChainOfSixStaysCloseToItsStart)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        return o;
    }()};
    bench.image = write_striped_image(bench.install.path(u"images/striped.png"_s));
    bench.server->configure(ordered_json::parse(R"({"drift": {"red": 4, "brightness": 2, "scroll": 2}})"));
    const QImage reference = read_first_frame(bench.image);
    const ScenarioProject project = chain_project(bench, u"drift"_s, 6);

    // Guard off.
    QStringList off_log;
    const ScenarioRunResult off = bench.runner().run(project, {.log = [&](const QString &line) { off_log << line; }});
    ASSERT_EQ(off.joined_outputs.size(), 1);
    const std::vector<QImage> off_frames = frames_of(off.joined_outputs[0]);
    ASSERT_EQ(off_frames.size(), 54u);
    const SeamFigures off_figures = seam_figures(off_frames, {9, 9, 9, 9, 9, 9}, reference);
    // The simulated drift: six renders' gains applied to the reference.
    QImage expected = reference.copy();
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb p = expected.pixel(x, y);
            const double gain = std::pow(1.02, 6);
            expected.setPixel(x, y,
                              qRgb(std::min(255, int(std::lround(qRed(p) * gain * std::pow(1.04, 6)))),
                                   std::min(255, int(std::lround(qGreen(p) * gain))),
                                   std::min(255, int(std::lround(qBlue(p) * gain)))));
        }
    }
    const double simulated = mean_colour_distance(expected, reference);
    EXPECT_NEAR(off_figures.end, simulated, simulated * 0.2);
    EXPECT_LT(off_figures.most_alike_seam, REPEAT_FLOOR); // every seam repeats a frame

    // ...and it is the plain runner's join: stream copy of the clips as a list, byte for byte.
    const QStringList join_lines = off_log.filter(u"-f concat"_s);
    ASSERT_EQ(join_lines.size(), 1);
    EXPECT_TRUE(join_lines[0].contains(u" -c copy "_s)) << u8(join_lines[0]);
    QStringList clips;
    for (const ScenarioEventResult &r : off.event_results) {
        clips << r.primary_video_path;
        EXPECT_TRUE(r.seam_guard.is_null());
        EXPECT_FALSE(r.to_json().contains("seam_guard"));
    }
    {
        QTemporaryDir dir;
        const QString list = QDir(dir.path()).filePath(u"list.txt"_s);
        write_file(list, concat_list_text(clips));
        const QString by_hand = QDir(dir.path()).filePath(u"by_hand.mp4"_s);
        run_process(ffmpeg_args(chain_join_arguments(list, by_hand, true, 18)));
        EXPECT_EQ(read_file(by_hand), read_file(off.joined_outputs[0]));
    }
    const QString off_frames_folder = bench.install.layout().output_dir + u"/scenarios/last_frames/"_s + off.run_id;
    EXPECT_TRUE(QDir(off_frames_folder).entryList({u"*_colour_matched.png"_s}, QDir::Files).isEmpty());

    // Guard on.
    bench.store->set(keys::scenarios::SEAM_GUARD, true);
    const ScenarioRunResult on = bench.runner().run(project);
    ASSERT_EQ(on.joined_outputs.size(), 1);
    const std::vector<QImage> on_frames = frames_of(on.joined_outputs[0]);
    ASSERT_EQ(on_frames.size(), 54u - 5u); // each continuing clip's repeated first frame left out
    const SeamFigures on_figures = seam_figures(on_frames, {9, 8, 8, 8, 8, 8}, reference);
    std::cout << "mean colour distance from the reference (CIE76 of mean CIELAB): guard off: end " << off_figures.end
              << ", worst seam " << off_figures.worst_seam << "; guard on: end " << on_figures.end << ", worst seam "
              << on_figures.worst_seam << "; simulated drift " << simulated << "\n";
    EXPECT_LE(on_figures.end, off_figures.end / 4);
    EXPECT_LE(on_figures.worst_seam, off_figures.end / 4);
    EXPECT_GT(on_figures.most_alike_seam, REPEAT_FLOOR * 2); // the motion carries on at every seam

    // The records: the reference, each hand-over's frames and correction, each clip's join.
    const ordered_json metadata = ordered_json::parse(read_file(on.metadata_path).toStdString());
    const ordered_json &events = metadata["run"]["events"];
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < events.size(); ++i) {
        const ordered_json &guard = events[i]["seam_guard"];
        EXPECT_EQ(guard["reference_image"], u8(QDir::toNativeSeparators(bench.image)));
        EXPECT_EQ(guard["join"]["dropped_first_frame"], i > 0);
        EXPECT_EQ(guard["join"]["correction"]["space"], "CIELAB");
        EXPECT_EQ(guard.contains("hand_over"), i > 0);
        if (i == 0)
            continue;
        const ordered_json &hand_over = guard["hand_over"];
        const QString corrected = qs(hand_over["corrected_frame"].get<std::string>());
        EXPECT_EQ(events[i]["input_image_path"], hand_over["corrected_frame"]);
        EXPECT_TRUE(QFileInfo(qs(hand_over["extracted_frame"].get<std::string>())).isFile());
        EXPECT_EQ(corrected, colour_matched_path(qs(hand_over["extracted_frame"].get<std::string>())));
        EXPECT_TRUE(QFileInfo(corrected).isFile());
        EXPECT_GT(hand_over["correction"]["delta_e_before"].get<double>(), 1.0);
        EXPECT_LT(hand_over["correction"]["delta_e_after"].get<double>(), 0.01);
    }
}

// A chain that does not drift (the stand-in's plain renders) is not made worse: no guarded frame is
// further from the start than the plain one, none differs visibly from it (CIELAB distance of the mean
// colours below 1), and every correction is at most the re-encoding loss the plain chain carries (each
// still clip is an encode of the last one's decoded frame).
TEST(SeamGuard, GoodChainIsLeftAsItIs)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        return o;
    }()};
    bench.image = write_striped_image(bench.install.path(u"images/striped.png"_s));
    const ScenarioProject project = chain_project(bench, u"steady"_s, 3);
    const ScenarioRunResult off = bench.runner().run(project);
    bench.store->set(keys::scenarios::SEAM_GUARD, true);
    const ScenarioRunResult on = bench.runner().run(project);

    const std::vector<QImage> off_frames = frames_of(off.joined_outputs[0]);
    const std::vector<QImage> on_frames = frames_of(on.joined_outputs[0]);
    ASSERT_EQ(off_frames.size(), 27u);
    ASSERT_EQ(on_frames.size(), 25u); // still clips: each continuing clip opens with a repeat
    // Every frame of these chains shows the same picture; compare each guarded frame with the plain one.
    const QImage reference = read_first_frame(bench.image);
    for (size_t i = 0; i < on_frames.size(); ++i) {
        EXPECT_LE(mean_colour_distance(on_frames[i], reference), mean_colour_distance(off_frames[i], reference) + 0.25)
            << "frame " << i;
        EXPECT_LT(mean_colour_distance(on_frames[i], off_frames[i]), 1.0) << "frame " << i;
        EXPECT_LT(content_difference(on_frames[i], off_frames[i]), 1.0) << "frame " << i;
    }
    for (const ScenarioEventResult &r : on.event_results) {
        for (const char *step : {"hand_over", "join"}) {
            if (!r.seam_guard.contains(step))
                continue;
            const ordered_json &correction = r.seam_guard[step]["correction"];
            EXPECT_LT(correction["delta_e_before"].get<double>(), 1.5) << step;
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_LT(std::abs(correction["mean_shift"][c].get<double>()), 1.5) << step;
                EXPECT_NEAR(correction["spread_scale"][c].get<double>(), 1.0, 0.05) << step;
            }
        }
    }
}

// The plan reads real clips (moving test pattern, with sound): no repeats, matching colours; a join
// that drops a frame and applies a table keeps the sound, one frame shorter.
TEST(SeamGuard, PlanAndGraphOnClipsWithSound)
{
    TempInstall install;
    QStringList videos;
    for (int i = 0; i < 2; ++i) {
        videos << make_clip(install.path(u"clips/Été clip %1.mp4"_s.arg(i + 1)),
                            {.seconds = 0.5, .width = 64, .height = 64, .fps = 18, .video = true, .audio = true});
    }
    const QString reference = install.path(u"it's a reference.png"_s);
    run_process(ffmpeg_args("-y", "-i", videos[0], "-vframes", "1", reference));
    QTemporaryDir work;
    SeamJoinPlan plan = plan_seamless_join(reference, videos, work.path(), {}, nullptr);
    ASSERT_EQ(plan.clips.size(), 2u);
    EXPECT_TRUE(plan.with_audio);
    EXPECT_FALSE(plan.needs_reencode()); // the same pattern, moving: nothing to change
    EXPECT_EQ(plan.records[1]["dropped_first_frame"], false);
    EXPECT_GT(plan.records[1]["seam_difference"].get<double>(), REPEAT_FLOOR);

    ColourTransform warmer;
    warmer.target_mean = {3.0, 2.0, 2.0};
    plan.clips[1].lut_file = QDir(work.path()).filePath(u"warmer clip's table.cube"_s);
    write_file(plan.clips[1].lut_file, cube_lut_text(warmer));
    plan.clips[1].drop_first_frame = true;
    const QString output = install.path(u"joined.mp4"_s);
    run_process(
        ffmpeg_args(seamless_join_arguments(plan.clips, seamless_join_filter(plan.clips, true), true, 18, output)));
    const VideoInfo joined = get_video_info(output);
    EXPECT_TRUE(joined.has_audio);
    const std::vector<QImage> frames = frames_of(output);
    EXPECT_EQ(frames.size(), 9u + 8u);
    // The first clip as it was; the second from its second frame on, through the table as the same
    // transform applied exactly would give it.
    const std::vector<QImage> first = frames_of(videos[0]);
    const std::vector<QImage> second = frames_of(videos[1]);
    EXPECT_LT(mean_colour_distance(frames[8], first[8]), 0.5);
    const QImage expected = apply_colour_transform(second[1], warmer);
    EXPECT_LT(content_difference(frames[9], expected), 1.5);
    EXPECT_LT(mean_colour_distance(frames[9], expected), 1.0);
    EXPECT_LT(mean_colour_distance(frames[9], expected), mean_colour_distance(second[1], expected) / 2);
}
