// ctest-labels: comfyui ffmpeg
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/clips.h"
#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

struct Collected {
    QStringList lines;
    // The returned function captures a pointer to this object, so the Collected must stay alive
    // and in place for as long as a run may still log through it.
    LogFn log()
    {
        return [this](const QString &line) { lines << line; };
    }
    // Plain substring match, case-sensitive, which is why the tests below can look for a fragment
    // such as "-f concat" in a long command line.
    QStringList matching(const QString &part) const { return lines.filter(part); }
};

// Derived from the metadata file's path, so it suits completed runs. A dry run leaves
// metadata_path empty and has to build its folder path from the run id instead.
QString run_folder_of(const ScenarioRunResult &result)
{
    return QFileInfo(result.metadata_path).path();
}

} // namespace

// In the first case the outer spaces go, the characters : ? < > leave no mark and the inner spaces
// become underscores. The second shows that leading dots and a trailing underscore of the user's
// own survive. In the third nothing usable is left, so the fixed name "scenario" stands in.
TEST(ScenarioRunner, RunFolderNamesAndIds)
{
    EXPECT_EQ(safe_scenario_name(u"  My: Scene? <1>  "_s), u"My_Scene_1"_s);
    EXPECT_EQ(safe_scenario_name(u" ..a b_ "_s), u"..a_b_"_s);
    EXPECT_EQ(safe_scenario_name(u" /\\:* "_s), u"scenario"_s);
    // The id is a zero-padded local date and time to the second: 14:30:05 gives 143005. Two runs
    // begun within one second would get the same text from this function alone.
    EXPECT_EQ(scenario_run_id(QDateTime(QDate(2025, 3, 1), QTime(14, 30, 5))), u"20250301_143005"_s);
}

// Messages are compared as whole lists, so severity, wording and order are all part of the
// contract. Findings about the project come first, followed by those of each event, numbered from
// 1.
TEST(ScenarioRunner, PreflightIssuesInOrder)
{
    TempInstall install;
    SettingsStore store;
    const ScenarioRunner runner(store);
    ScenarioProject p;
    p.width = 1280;
    p.height = 720;
    // 1280 x 720 at 121 frames is enough to draw the high-load warning, and 24 FPS differs from
    // the default of 18, so this one project yields an info, a warning and errors together.
    p.frame_count = 121;
    p.fps = 24;
    p.model_id = u"no-such-model"_s;
    ScenarioEvent first;
    // This single event produces two errors: it asks for a previous frame although it is first in
    // the list, and its workflow path was never set.
    first.use_previous_last_frame = true;
    p.events.push_back(first);

    const std::vector<PreflightIssue> issues = runner.preflight(p);
    const std::vector<PreflightIssue> expected{
        {u"error"_s, u"Configured ComfyUI root folder was not found."_s},
        {u"error"_s, u"Selected WAN model is not recognized: no-such-model"_s},
        {u"info"_s, u"Scenario output uses 24 FPS instead of the application default of 18 FPS."_s},
        {u"warning"_s, u"High pixel-count/length render: confirm GPU VRAM, system RAM, and offload settings."_s},
        {u"error"_s, u"Event 1: cannot use previous last frame because there is no previous event."_s},
        {u"error"_s, u"Event 1: workflow file not found."_s},
    };
    EXPECT_EQ(issues, expected);

    // A root without models, an inventory that has the model incomplete, no events.
    QDir().mkpath(install.path(u"comfy"_s));
    // The root now exists but is empty, so the complaint moves on from the missing root to the
    // missing models directory.
    store.set(keys::settings::COMFYUI_ROOT, u8(install.path(u"comfy"_s)), false);
    // The project below keeps its default model id, which the first two entries must equal. Each
    // of them gives its own message: one quotes its state, the other has no state and is reported
    // as not ready. The entry for another model adds nothing.
    store.set(keys::settings::RESOURCE_PATHS,
              ordered_json::parse(R"({"models": [{"model_id": "qrn-wan22-i2v-a14b-q3ks", "state": "Incomplete"},
                                                 {"model_id": "qrn-wan22-i2v-a14b-q3ks"},
                                                 {"model_id": "other", "state": "Missing"}]})"),
              false);
    ScenarioProject q;
    q.width = 64;
    q.height = 64;
    q.frame_count = 9;
    EXPECT_EQ(runner.validate(q), (QStringList{u"Configured ComfyUI root has no models directory."_s,
                                               u"Selected WAN model is Incomplete; scan and resolve dependencies."_s,
                                               u"Selected WAN model is not ready; scan and resolve dependencies."_s,
                                               u"Scenario has no events."_s}));
    // A run with errors fails with all of them and creates nothing.
    EXPECT_EQ(error_of([&] { ScenarioRunner(store).run(q); }), runner.validate(q).join(u'\n').toStdString());
    // The first check covers a folder named without a run id, the second any folder at all,
    // including one that ends in a run id. Validation therefore has to come before the first
    // directory is made.
    EXPECT_FALSE(QFileInfo::exists(install.layout().scenario_runs_dir + u"/Untitled_Scenario"_s));
    EXPECT_TRUE(QDir(install.layout().scenario_runs_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// Follows one chain through the whole run: three renders of 9 frames, two stills extracted between
// them, one join, then checkpoint, metadata and the hand-over to Encode Merge.
TEST(ScenarioRunner, ChainOfThreeRendersJoinsAndRecords)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        return o;
    }()};
    // Read before the run for the comparison near the end, which would catch a run that wrote its
    // patches back into the user's workflow file.
    const QByteArray workflow_bytes = read_file(bench.workflow);
    ScenarioProject project = tiny_project(u"Caf\u00e9 \u2713 chain"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    // The new event is built before push_back can reallocate the vector, so the reference to an
    // element of that same vector is still valid when it is read.
    project.events.push_back(dependent_event(project.events[0], bench.workflow));
    project.events.push_back(dependent_event(project.events[1], bench.workflow));
    // Makes the run store its clips folder as Encode Merge's source. The run does not encode
    // anything itself, and the metadata accordingly records encode_ran as false.
    project.run_encode_after = true;

    Collected collected;
    std::vector<std::pair<int, QString>> progress;
    ScenarioRunner runner = bench.runner();
    const ScenarioRunResult result = runner.run(
        project, {.log = collected.log(), .progress = [&](int p, const QString &t) { progress.emplace_back(p, t); }});

    // Three renders at the scenario's size, length and rate; the second and third from last frames.
    const ordered_json prompts = bench.server->state()["prompts"];
    // Fatal on purpose, because prompts are indexed by position further down.
    ASSERT_EQ(prompts.size(), 3u);
    for (const auto &prompt : prompts) {
        EXPECT_EQ(prompt["width"], 64);
        EXPECT_EQ(prompt["height"], 64);
        EXPECT_EQ(prompt["length"], 9);
        EXPECT_EQ(prompt["fps"], 18);
    }
    const QString last_frames = bench.install.layout().output_dir + u"/scenarios/last_frames/"_s + result.run_id;
    // Three events need two stills: the last frame of the final event has no follower to start
    // from.
    EXPECT_EQ(QDir(last_frames).entryList(QDir::Files).size(), 2);
    // Prompts count from zero, so this is event 2, the first one to start from an extracted frame
    // instead of the source image.
    EXPECT_EQ(prompts[1]["image"].get<std::string>().find("_last_frame.png") != std::string::npos, true);
    EXPECT_EQ(collected.matching(u"Extracting previous last frame"_s).size(), 2);

    // One chain, joined by stream copy.
    const QString run_folder = run_folder_of(result);
    // The joined file lies beside the clips folder, not in it: joined/<run>_chain_1_joined.mp4
    // here, joined/<run>/ for the clips.
    const QString joined = bench.install.layout().output_dir + u"/scenarios/joined/"_s +
                           QFileInfo(run_folder).fileName() + u"_chain_1_joined.mp4"_s;
    EXPECT_EQ(QFileInfo(run_folder).fileName(), u"Caf\u00e9_\u2713_chain_"_s + result.run_id);
    ASSERT_EQ(result.joined_outputs, QStringList{joined});
    EXPECT_TRUE(QFileInfo(joined).isFile());
    // chopped(4) drops ".mp4", so this looks for a text file with the same stem. ffmpeg's concat
    // demuxer reads its inputs from a list file, and none may stay behind next to the clip.
    EXPECT_FALSE(QFileInfo::exists(joined.chopped(4) + u".txt"_s));
    // 3 clips x 9 frames = 27, so the join neither drops nor repeats a frame at the seams.
    EXPECT_EQ(get_video_info(joined).total_frames, 27);
    const QStringList join_lines = collected.matching(u"-f concat"_s);
    ASSERT_EQ(join_lines.size(), 1);
    // The spaces make this match whole arguments. Stream copy is possible because all three clips
    // share one rate; the next test shows the other branch.
    EXPECT_TRUE(join_lines[0].contains(u" -c copy "_s)) << u8(join_lines[0]);

    ASSERT_EQ(result.event_results.size(), 3u);
    // chain_order counts from 1 while the results count from 0, and the chain's first event alone
    // starts without a previous frame.
    for (int i = 0; i < 3; ++i) {
        const ScenarioEventResult &r = result.event_results[size_t(i)];
        EXPECT_EQ(r.event_id, project.events[size_t(i)].id);
        EXPECT_EQ(r.chain_id, u"chain_1"_s);
        EXPECT_EQ(r.chain_order, i + 1);
        EXPECT_EQ(r.joined_output_path, joined);
        EXPECT_TRUE(r.represented_by_joined_output);
        EXPECT_EQ(r.used_previous_last_frame, i > 0);
        EXPECT_TRUE(QFileInfo(r.primary_video_path).isFile());
        EXPECT_EQ(r.output_files, QStringList{r.primary_video_path});
    }
    EXPECT_EQ(result.event_results[0].input_image_path, bench.image);
    EXPECT_TRUE(result.event_results[1].input_image_path.startsWith(last_frames));

    // The checkpoint after the last event: 3 of 3, chain ids known, not yet joined.
    const QByteArray checkpoint_bytes = read_file(run_folder + u"/checkpoint.json"_s);
    const ordered_json checkpoint = ordered_json::parse(checkpoint_bytes.toStdString());
    EXPECT_EQ(json_keys(checkpoint), (std::vector<std::string>{"schema_version", "scenario", "completed_events",
                                                               "total_events", "events", "updated_at"}));
    EXPECT_EQ(checkpoint_bytes, json_file_bytes(checkpoint)); // indent 2, escapes, final line feed
    EXPECT_TRUE(checkpoint_bytes.contains("Caf\\u00e9 \\u2713 chain"));
    // Two version numbers are in play: the checkpoint's own layout is 1, while the scenario stored
    // inside it carries 3, as does the metadata file.
    EXPECT_EQ(checkpoint["schema_version"], 1);
    EXPECT_EQ(checkpoint["completed_events"], 3);
    EXPECT_EQ(checkpoint["total_events"], 3);
    EXPECT_EQ(checkpoint["scenario"]["schema_version"], 3);
    EXPECT_EQ(checkpoint["scenario"]["name"], u8(project.name));
    EXPECT_EQ(json_keys(checkpoint["events"][0]), EVENT_RECORD_KEYS);
    EXPECT_EQ(checkpoint["events"][2]["chain_order"], 3);
    // Empty here although the returned results already carry the joined path: the checkpoint is
    // written after each event, and the join comes after the last of them.
    EXPECT_EQ(checkpoint["events"][2]["joined_output_path"], "");
    // 19 characters fit a date and time to the second (10 + 1 + 8), with no room for fractions or
    // a zone.
    EXPECT_EQ(QString::fromStdString(checkpoint["updated_at"].get<std::string>()).size(), 19);

    const QByteArray metadata_bytes = read_file(result.metadata_path);
    const ordered_json metadata = ordered_json::parse(metadata_bytes.toStdString());
    EXPECT_EQ(metadata_bytes, json_file_bytes(metadata));
    EXPECT_EQ(json_keys(metadata), (std::vector<std::string>{"schema_version", "scenario", "run"}));
    EXPECT_EQ(json_keys(metadata["run"]), (std::vector<std::string>{"run_id", "scenario_name", "created_at",
                                                                    "joined_outputs", "encode_ran", "events"}));
    EXPECT_EQ(metadata["schema_version"], 3);
    EXPECT_EQ(metadata["run"]["run_id"], u8(result.run_id));
    EXPECT_EQ(metadata["run"]["encode_ran"], false);
    EXPECT_EQ(metadata["run"]["joined_outputs"], ordered_json::array({u8(joined)}));
    // Ties the file to the returned value, so a field changed in one has to change in the other.
    // Unlike the checkpoint, these records include the joined path.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(metadata["run"]["events"][size_t(i)], result.event_results[size_t(i)].to_json());
    EXPECT_TRUE(QDir(run_folder).entryList({u"*.tmp"_s}, QDir::Files).isEmpty());

    // The run's clips for Encode Merge: the joined chain, linked into the run's own folder, which the
    // hand-over names as Encode Merge's source.
    const QString clips =
        bench.install.layout().output_dir + u"/scenarios/joined/"_s + QFileInfo(run_folder).fileName();
    EXPECT_EQ(result.clips_folder, clips);
    // The numeric prefix gives the clips their scenario order when they are sorted by name. The
    // three single renders are absent because the joined clip stands for them.
    EXPECT_EQ(QDir(clips).entryList(QDir::Files), QStringList{u"01_"_s + QFileInfo(joined).fileName()});
    EXPECT_EQ(read_file(clips + u"/01_"_s + QFileInfo(joined).fileName()), read_file(joined));
    // Read through a newly built store, so the value must be reachable from outside the runner's
    // own store object.
    EXPECT_EQ(SettingsStore().get_string(keys::encode_merge::SOURCE_FOLDER), clips);
    // ffmpeg's progress lines stay out of the log; the join moves the bar between the renders and the end.
    EXPECT_TRUE(collected.matching(u"frame="_s).isEmpty()) << u8(collected.matching(u"frame="_s).join(u'\n'));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const auto &p) {
        return p.first >= 80 && p.first < 100 && p.second.startsWith(u"Joining chain_1"_s);
    }));

    // The workflow file untouched, progress and the closing lines.
    EXPECT_EQ(read_file(bench.workflow), workflow_bytes);
    EXPECT_EQ(progress.front(), (std::pair<int, QString>{0, u"Rendering event 1/3"_s}));
    EXPECT_EQ(progress.back(), (std::pair<int, QString>{100, u"Scenario complete"_s}));
    // Renders fill the range from 0 to 80: after 2 of 3 that is 80 * 2 / 3 = 53.3, reported as 53.
    // The join moves between 80 and 100.
    EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<int, QString>{53, u"Rendered 2/3"_s}),
              progress.end());
    EXPECT_EQ(collected.lines.last(), u"Scenario complete"_s);
    EXPECT_EQ(collected.matching(u"Scenario metadata saved: "_s),
              QStringList{u"Scenario metadata saved: "_s + result.metadata_path});
}

// The second event renders at another rate than the first, so the chain cannot be joined by stream
// copy. The third starts from its own image and no event depends on it, which leaves it outside
// any chain.
TEST(ScenarioRunner, ChainWithAnotherRateIsReencodedAndLoneEventsAreNotJoined)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        return o;
    }()};
    const QString at16 = bench.write_workflow(u"vhs16.json"_s, editor_workflow(WorkflowOutput::VideoCombine16));
    ScenarioProject project = tiny_project(u"rates"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    project.events.push_back(dependent_event(project.events[0], at16));
    project.events.push_back(source_event(bench.image, bench.workflow));

    Collected collected;
    const ScenarioRunResult result = bench.runner().run(project, {.log = collected.log()});
    ASSERT_EQ(result.joined_outputs.size(), 1);
    const QStringList join_lines = collected.matching(u"-f concat"_s);
    ASSERT_EQ(join_lines.size(), 1);
    // The join is re-encoded to the scenario's 18 FPS, not to the differing 16 of the second clip.
    EXPECT_TRUE(join_lines[0].contains(u" -r 18 -c:v libx264 -pix_fmt yuv420p "_s)) << u8(join_lines[0]);
    EXPECT_NEAR(get_video_info(result.joined_outputs[0]).fps, 18.0, 0.01);
    // A lone event gets no chain: empty id, order 0 and no joined clip. Code that reads
    // chain_order must treat 0 as "not in a chain".
    EXPECT_EQ(result.event_results[2].chain_id, u""_s);
    EXPECT_EQ(result.event_results[2].chain_order, 0);
    EXPECT_FALSE(result.event_results[2].represented_by_joined_output);
    // run_encode_after was not switched on in this test, so the clips folder is filled but the
    // setting stays empty.
    EXPECT_EQ(SettingsStore().get_string(keys::encode_merge::SOURCE_FOLDER), u""_s);
    // The run's clips in scenario order: the joined chain, then the lone event.
    EXPECT_EQ(QDir(result.clips_folder).entryList(QDir::Files, QDir::Name),
              (QStringList{u"01_"_s + QFileInfo(result.joined_outputs[0]).fileName(),
                           u"02_"_s + QFileInfo(result.event_results[2].primary_video_path).fileName()}));
}

// The last-frame folder is made on demand. Two independent events need none, yet both of their
// clips still appear in the clips folder.
TEST(ScenarioRunner, RunsWithoutDependentEventsMakeNoLastFrameFolder)
{
    ScenarioBench bench;
    ScenarioProject project = tiny_project(u"lone"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    project.events.push_back(source_event(bench.image, bench.workflow));
    const ScenarioRunResult result = bench.runner().run(project);
    EXPECT_FALSE(QFileInfo::exists(bench.install.layout().output_dir + u"/scenarios/last_frames/"_s + result.run_id));
    EXPECT_EQ(QDir(result.clips_folder).entryList(QDir::Files).size(), 2);
}

TEST(ScenarioRunner, DryRunsCreateTheRunFolderOnlyAndNeverShareOne)
{
    ScenarioBench bench;
    ScenarioProject project = tiny_project(u"dry"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    ScenarioRunner runner = bench.runner();

    Collected collected;
    const ScenarioRunResult first = runner.run(project, {.log = collected.log(), .dry_run = true});
    const ScenarioRunResult second = runner.run(project, {.dry_run = true});
    EXPECT_EQ(first.metadata_path, u""_s);
    EXPECT_TRUE(first.event_results.empty());
    EXPECT_EQ(collected.lines, QStringList{u"Dry run: validation complete."_s});
    EXPECT_TRUE(bench.server->requests().isEmpty());
    // The two runs will usually begin within the same second, which the timestamp cannot tell
    // apart, so the runner has to make the ids differ in some other way.
    EXPECT_NE(first.run_id, second.run_id);
    for (const ScenarioRunResult *r : {&first, &second}) {
        const QString folder = bench.install.layout().scenario_runs_dir + u"/dry_"_s + r->run_id;
        EXPECT_TRUE(QFileInfo(folder).isDir());
        // The folder is there but holds neither checkpoint nor metadata, in line with the empty
        // metadata_path above.
        EXPECT_TRUE(QDir(folder).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(bench.install.layout().output_dir + u"/scenarios/last_frames/"_s + r->run_id));
        EXPECT_TRUE(r->clips_folder.isEmpty());
    }
}

// Five independent events need no frame extraction, so the placeholder clips of real_video = false
// are enough and no ffmpeg work gets in the way.
TEST(ScenarioRunner, CancellingTheThirdOfFiveKeepsTheCheckpointOfTwo)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        o.real_video = false;
        return o;
    }()};
    ScenarioProject project = tiny_project(u"five"_s);
    for (int i = 0; i < 5; ++i)
        project.events.push_back(source_event(bench.image, bench.workflow));

    CancelFlag cancel;
    QStringList lines;
    // Tying the cancel to a log line instead of a timer puts it at the same point of each run:
    // events 1 and 2 are finished, event 3 has just been announced.
    const LogFn log = [&](const QString &line) {
        lines << line;
        if (line == u"Rendering event 3 of 5"_s)
            cancel.set();
    };
    EXPECT_EQ(error_of([&] { bench.runner().run(project, {.cancel = &cancel, .log = log}); }), "Render cancelled.");

    // Looked up before the second run below, which could add a folder of its own and break the
    // count of one.
    const QStringList runs =
        QDir(bench.install.layout().scenario_runs_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(runs.size(), 1);
    const QString folder = bench.install.layout().scenario_runs_dir + u'/' + runs[0];
    const ordered_json checkpoint = load_checkpoint(folder + u"/checkpoint.json"_s);
    EXPECT_EQ(checkpoint["completed_events"], 2);
    EXPECT_EQ(checkpoint["total_events"], 5);
    // The list holds finished events alone, so it has 2 entries while total_events still says 5.
    EXPECT_EQ(checkpoint["events"].size(), 2u);
    // Metadata is written when a run completes. After a cancel the checkpoint is the record that
    // remains.
    EXPECT_FALSE(QFileInfo::exists(folder + u"/metadata.json"_s));

    // A flag set before an event starts ends the run with the runner's own message.
    CancelFlag early;
    early.set();
    ScenarioProject one = tiny_project(u"early"_s);
    one.events.push_back(source_event(bench.image, bench.workflow));
    EXPECT_EQ(error_of([&] { bench.runner().run(one, {.cancel = &early}); }), "ComfyUI wait cancelled.");
}

TEST(ScenarioRunner, CancellingALastFrameExtractionStopsFfmpegAtOnce)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.accept_editor_form = true;
        o.real_video = false;
        return o;
    }()};
    // The runner's ffmpeg hangs; the stand-in writes placeholder clips without it.
    install_fake_tool(u"ffmpeg"_s);
    // Set after the bench is built and active until the end of the test. With ffmpeg hanging, the
    // extraction cannot finish by itself, so the cancel must be what ends it.
    EnvOverride hang("QRN_FAKE_PROCESS", u"hang"_s);
    ScenarioProject project = tiny_project(u"extract"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    project.events.push_back(dependent_event(project.events[0], bench.workflow));

    CancelFlag cancel;
    // Written by the stopper thread and read by the test thread after join(), which orders the two
    // accesses.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread stopper;
    const LogFn log = [&](const QString &line) {
        if (line == u"Extracting previous last frame"_s) {
            // The wait needs a thread of its own: the log callback has to return before the runner
            // can go on to start ffmpeg.
            stopper = std::thread([&] {
                // Gives the runner time to get from the log line into the ffmpeg call, so that the
                // cancel meets a running process.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Taken before the flag is set, so the measured span includes the runner's whole
                // reaction time.
                cancelled_at = std::chrono::steady_clock::now();
                cancel.set();
            });
        }
    };
    // Stays empty if the run returns normally, which then fails the comparison below.
    std::string message;
    try {
        bench.runner().run(project, {.cancel = &cancel, .log = log});
    } catch (const MediaError &e) {
        message = e.what();
    }
    // Taken before join(), so waiting for the stopper thread does not count. The thread is
    // joinable only if the extraction line was logged.
    const auto ended_at = std::chrono::steady_clock::now();
    if (stopper.joinable())
        stopper.join();
    EXPECT_EQ(message, "Process cancelled.");
    EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(1));
}

// Two failures that surface at different places: a render that finishes without a video gets the
// runner's own message with the event number, and a render error passes on the node, type and text
// the server gave.
TEST(ScenarioRunner, RenderFailuresEndTheRunWithTheirMessage)
{
    struct Case {
        const char *name;
        QString render;
        WorkflowOutput output;
        std::string message;
    };
    const Case cases[] = {
        {"history with PNG images only", u"ok"_s, WorkflowOutput::ImagesOnly, "Event 1: output video not found."},
        {"execution error", u"error"_s, WorkflowOutput::SaveVideo,
         "ComfyUI reported a render error: node 2 (WanImageToVideo): torch.OutOfMemoryError: Allocation on device "
         "failed (simulated)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because the render outcome is one of the options the server is
        // started with.
        ScenarioBench bench{[&] {
            FakeComfyUIOptions o;
            o.accept_editor_form = true;
            o.render = c.render;
            return o;
        }()};
        ScenarioProject project = tiny_project(u"fails"_s);
        project.events.push_back(
            source_event(bench.image, bench.write_workflow(u"w.json"_s, editor_workflow(c.output))));
        EXPECT_EQ(error_of([&] { bench.runner().run(project); }), c.message);
    }
}

// A poll that fails does not end the run. Dropped connections, error 500 and resets must each be
// waited out until the event has its result.
TEST(ScenarioRunner, HistoryPollsThatFailAreRetriedUntilTheServerRecovers)
{
    for (const QString &fault : {u"history=drop:2"_s, u"history=500:2"_s, u"history=reset:1"_s}) {
        SCOPED_TRACE(u8(fault));
        ScenarioBench bench{[&] {
            FakeComfyUIOptions o;
            o.accept_editor_form = true;
            o.real_video = false;
            o.faults = {fault};
            return o;
        }()};
        ScenarioProject project = tiny_project(u"flaky"_s);
        project.events.push_back(source_event(bench.image, bench.workflow));
        Collected collected;
        const ScenarioRunResult result = bench.runner().run(project, {.log = collected.log()});
        ASSERT_EQ(result.event_results.size(), 1u);
        // Without this check the test would also pass if the fault had never reached the runner.
        EXPECT_FALSE(collected.matching(u"Waiting for history: "_s).isEmpty());
    }
}

TEST(ScenarioRunner, StockServerRefusalsOfTheConvertedForm)
{
    ScenarioBench bench{[] {
        FakeComfyUIOptions o;
        o.stock = true;
        o.real_video = false;
        return o;
    }()};
    // VAEDecode without its VAE: the conversion succeeds, the server's validation refuses it.
    ordered_json incomplete = editor_workflow(WorkflowOutput::SaveVideo);
    incomplete["nodes"].push_back(ordered_json::parse(R"({"id": 9, "type": "VAEDecode", "mode": 0,
        "inputs": [{"name": "samples", "type": "LATENT", "link": null}, {"name": "vae", "type": "VAE", "link": null}],
        "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": []}], "widgets_values": []})"));
    ordered_json unknown = editor_workflow(WorkflowOutput::SaveVideo);
    unknown["nodes"].push_back(
        ordered_json::parse(R"({"id": 7, "type": "SomePackNode", "mode": 0, "widgets_values": []})"));
    // A known node whose pack adds a widget holding a setting the document keeps without its name.
    ordered_json unnamed = editor_workflow(WorkflowOutput::SaveVideo);
    unnamed["nodes"].push_back(ordered_json::parse(
        R"({"id": 8, "type": "VAELoader", "mode": 0, "widgets_values": ["vae.safetensors", {"tiled": true}]})"));

    ScenarioProject project = tiny_project(u"stock"_s);
    project.events.push_back(source_event(bench.image, bench.write_workflow(u"incomplete.json"_s, incomplete)));
    Collected collected;
    // Two submissions happen in this run: the editor form is refused, then the converted form is
    // refused as well, and the second refusal is the one reported.
    const std::string refused = error_of([&] { bench.runner().run(project, {.log = collected.log()}); });
    // The refusal names each faulty node, its type and what the server found.
    EXPECT_TRUE(refused.starts_with("ComfyUI refused the prompt: node 2 (WanImageToVideo): Required input is missing: "
                                    "positive; "))
        << refused;
    EXPECT_NE(refused.find("; node 9 (VAEDecode): Required input is missing: vae"), std::string::npos) << refused;
    EXPECT_EQ(collected.matching(u"ComfyUI refused the editor form; submitting the converted API form."_s).size(), 1);

    // From here the conversion itself fails: first on a node type the server does not list, then
    // on widgets whose names the file does not hold. Both messages name the node so the user can
    // find it.
    project.events[0].workflow_path = bench.write_workflow(u"unknown.json"_s, unknown);
    EXPECT_EQ(error_of([&] { bench.runner().run(project); }),
              "ComfyUI does not know the node type SomePackNode (node 7).");
    project.events[0].workflow_path = bench.write_workflow(u"unnamed.json"_s, unnamed);
    EXPECT_EQ(error_of([&] { bench.runner().run(project); }),
              "Node 8 (VAELoader) has widgets its node pack adds in the editor, whose names the workflow does not "
              "record; it cannot be converted.");
    // Covers all three runs together: the server accepted no prompt from any of them.
    EXPECT_TRUE(bench.server->state()["prompts"].empty());
}
