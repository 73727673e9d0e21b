// ctest-labels: comfyui ffmpeg
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/scenario_bench.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::native;

namespace {

// Builds a command's parameter object from name and value pairs, in the order given. Values keep
// their JSON kind, so a test can pass true or the text "yes" for the same parameter. A repeated
// name keeps its first place and takes the last value.
ordered_json params(std::initializer_list<std::pair<const char *, ordered_json>> items)
{
    // An empty list must give {}; a default-constructed ordered_json would be null, not an object.
    ordered_json p = ordered_json::object();
    for (const auto &[k, v] : items)
        p[k] = v;
    return p;
}

} // namespace

// A save given only a name picks the file name itself, and a save given a path writes exactly
// there. The steps share one folder tree, and the refusals at the end rely on a folder that an
// earlier save created.
TEST(ScenariosCommands, SaveWritesNewDocumentsAtFreeNames)
{
    // Declared before the store so that it is destroyed after it, as locals go in reverse order.
    test::TempInstall install;
    SettingsStore store;
    const QString dir = install.layout().scenarios_dir;

    const CommandResult first = execute_command(store, "scenarios", "save", params({{"name", "My Film"}}));
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_EQ(first.section, "scenarios");
    EXPECT_EQ(first.action, "save");
    EXPECT_EQ(first.message, "Saved scenario: " + native(dir + u"/My_Film.json"_s));
    EXPECT_EQ(first.output_files, std::vector<std::string>{native(dir + u"/My_Film.json"_s)});

    // The same name again must not overwrite the first file. The number goes before the extension,
    // giving "My_Film (1).json", while the name inside the document stays "My Film" without
    // underscore or number.
    const CommandResult second = execute_command(store, "scenarios", "save", params({{"name", "My Film"}}));
    ASSERT_TRUE(second.success);
    EXPECT_EQ(second.output_files, std::vector<std::string>{native(dir + u"/My_Film (1).json"_s)});
    EXPECT_EQ(load_scenario(dir + u"/My_Film (1).json"_s).name, u"My Film"_s);

    // With a path and no name: a new "Untitled Scenario" exactly there, folders created.
    const QString target = install.path(u"elsewhere/new/s.json"_s);
    const CommandResult at = execute_command(store, "scenarios", "save", params({{"path", u8(target)}}));
    ASSERT_TRUE(at.success) << at.message;
    const ScenarioProject saved = load_scenario(target);
    EXPECT_EQ(saved.name, u"Untitled Scenario"_s);
    EXPECT_TRUE(saved.events.empty());
    // The loaded project carries the path it was read from, which shows that no free-name suffix
    // was added to a path given outright.
    EXPECT_EQ(saved.current_path, target);

    // A path that names a folder (a trailing separator, or an existing folder) fails and writes nothing.
    const QString folder = install.path(u"elsewhere/newdir"_s);
    // The two forms are refused for different reasons: "newdir/" does not exist and is a folder
    // only by its trailing separator, while "new" has no separator but exists, because the save to
    // s.json created it.
    for (const QString &given : {folder + u'/', install.path(u"elsewhere/new"_s)}) {
        SCOPED_TRACE(u8(given));
        const CommandResult refused = execute_command(store, "scenarios", "save", params({{"path", u8(given)}}));
        EXPECT_FALSE(refused.success);
        // The message shows the cleaned path, so "elsewhere/newdir/" is reported without its last
        // separator.
        EXPECT_EQ(refused.message, "Scenario file is a folder, not a file: " + native(QDir::cleanPath(given)));
    }
    // A save creates missing parent folders, so this makes sure the refusal comes before that
    // step.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo(install.path(u"elsewhere/new/s.json"_s)).isFile());
}

// Loading does two things: it returns the document as the result's data, and it stores the path as
// the last scenario. The failing loads come after a good one so that there is a stored path they
// could wrongly replace.
TEST(ScenariosCommands, LoadReportsTheDocumentAndRemembersIt)
{
    test::TempInstall install;
    SettingsStore store;
    ScenarioProject project;
    project.name = u"Harbour"_s;
    project.width = 832;
    ScenarioEvent event;
    event.name = u"boat"_s;
    project.events.push_back(event);
    // save_scenario returns the path it wrote, and that returned path is what the settings are
    // compared with below.
    const QString path = save_scenario(project, install.path(u"Harbour.json"_s));

    const CommandResult loaded = execute_command(store, "scenarios", "load", params({{"path", u8(path)}}));
    ASSERT_TRUE(loaded.success) << loaded.message;
    EXPECT_EQ(loaded.message, "Loaded scenario: Harbour");
    EXPECT_EQ(loaded.data["name"], "Harbour");
    EXPECT_EQ(loaded.data["width"], 832);
    EXPECT_EQ(loaded.data["events"][0]["name"], "boat");
    EXPECT_EQ(loaded.data["schema_version"], 3);
    EXPECT_TRUE(loaded.data.contains("saved_at"));
    // Stored and saved: a fresh store reading the file sees it.
    EXPECT_EQ(SettingsStore().get_string(keys::scenarios::LAST_SCENARIO_PATH), path);

    // Failures change no settings.
    const CommandResult missing =
        execute_command(store, "scenarios", "load", params({{"path", u8(install.path(u"nope.json"_s))}}));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Scenario file not found: " + native(install.path(u"nope.json"_s)));
    // "[]" is valid JSON, so it gets past parsing and is refused for not being an object.
    test::write_file(install.path(u"list.json"_s), "[]");
    const CommandResult list =
        execute_command(store, "scenarios", "load", params({{"path", u8(install.path(u"list.json"_s))}}));
    EXPECT_FALSE(list.success);
    EXPECT_EQ(list.message, "Scenario file must contain a JSON object.");
    // Read through another new store, so the comparison is with the saved settings and not with
    // values held in memory.
    EXPECT_EQ(SettingsStore().get_string(keys::scenarios::LAST_SCENARIO_PATH), path);
}

// The checkpoint command reports progress from a run's checkpoint file. It needs an object with an
// events array; the two counts may be absent, but when present they must be whole numbers.
TEST(ScenariosCommands, CheckpointCounts)
{
    test::TempInstall install;
    SettingsStore store;
    const QString path = install.path(u"run/checkpoint.json"_s);
    // Each call replaces the one checkpoint file before reading it, so no case sees the document
    // of the case before.
    const auto run = [&](const QByteArray &bytes) {
        test::write_file(path, bytes);
        return execute_command(store, "scenarios", "checkpoint", params({{"path", u8(path)}}));
    };

    // The events array is empty while the counts say 2 of 5: the message comes from the count
    // fields, not from the length of the array.
    const CommandResult counted =
        run(R"({"schema_version": 1, "scenario": {}, "completed_events": 2, "total_events": 5, "events": []})");
    ASSERT_TRUE(counted.success) << counted.message;
    EXPECT_EQ(counted.message, "Checkpoint contains 2/5 completed scenes.");
    EXPECT_EQ(counted.data["total_events"], 5);
    EXPECT_EQ(counted.data["scenario"], ordered_json::object());

    // Absent counts read as 0, and the one event listed does not raise them, hence 0/0.
    EXPECT_EQ(run(R"({"events": [{"event_id": "e1"}]})").message, "Checkpoint contains 0/0 completed scenes.");
    // Counts are shown as written or refused, never coerced.
    const std::pair<const char *, const char *> counts[] = {
        {R"({"completed_events": 2.0, "total_events": 3, "events": []})", "Checkpoint contains 2/3 completed scenes."},
        {R"({"completed_events": 2.5, "total_events": 3, "events": []})",
         "Scenario checkpoint is invalid: completed_events is not a whole number."},
        {R"({"completed_events": 2, "total_events": "x", "events": []})",
         "Scenario checkpoint is invalid: total_events is not a whole number."},
        {R"({"completed_events": true, "total_events": 3, "events": []})",
         "Scenario checkpoint is invalid: completed_events is not a whole number."},
    };
    // 2.0 has no fraction and is shown as 2. 2.5, the text "x" and true are refused, and the
    // message names the field at fault; true is not taken as 1.
    for (const auto &[document, message] : counts)
        EXPECT_EQ(run(document).message, message) << document;

    // Good counts do not make up for a missing events array. An events object and a top-level
    // array get the same short message.
    const CommandResult no_events = run(R"({"completed_events": 1, "total_events": 1})");
    EXPECT_FALSE(no_events.success);
    EXPECT_EQ(no_events.message, "Scenario checkpoint is invalid.");
    EXPECT_EQ(run(R"({"events": {}})").message, "Scenario checkpoint is invalid.");
    EXPECT_EQ(run("[1]").message, "Scenario checkpoint is invalid.");

    // Text cut off in the middle is a load failure that names the file, unlike a readable document
    // of the wrong shape.
    const CommandResult broken = run("{\"events\": [");
    EXPECT_FALSE(broken.success);
    EXPECT_EQ(broken.message, "Could not load scenario checkpoint: " + native(path));
    QFile::remove(path);
    // Calls the command directly because the run helper would write the file again. A missing file
    // gives the same message as an unreadable one.
    EXPECT_EQ(execute_command(store, "scenarios", "checkpoint", params({{"path", u8(path)}})).message,
              "Could not load scenario checkpoint: " + native(path));
}

// A default project fails several checks at once. The result carries all the messages in one text,
// one per line in the order of the checks, so a user can correct them together.
TEST(ScenariosCommands, RunRefusesAnInvalidScenarioWithTheValidationMessages)
{
    test::TempInstall install;
    SettingsStore store;
    ScenarioProject blank;
    const QString path = save_scenario(blank, install.path(u"s.json"_s));
    const CommandResult result =
        execute_command(store, "scenarios", "run", params({{"path", u8(path)}, {"dry_run", true}}));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.section, "scenarios");
    EXPECT_EQ(result.action, "run");
    EXPECT_EQ(result.message, "Width: Dimension must be between 64 and 8192.\n"
                              "Height: Dimension must be between 64 and 8192.\n"
                              "Configured ComfyUI root folder was not found.\n"
                              "Scenario has no events.");
    // Validation has to come before the run folder is made; otherwise each refused run would leave
    // an empty folder behind.
    EXPECT_TRUE(QDir(install.layout().scenario_runs_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// A valid scenario with dry_run set stops after validation. The bench has a server ready, so an
// empty request list shows that none was contacted, not that none was there.
TEST(ScenariosCommands, DryRunContactsNoServer)
{
    test::ScenarioBench bench;
    ScenarioProject project = test::tiny_project(u"Dry"_s);
    project.events.push_back(test::source_event(bench.image, bench.workflow));
    const QString path = save_scenario(project, bench.install.path(u"dry.json"_s));

    // The flag is given as text here and as a JSON true in the test above; both are accepted.
    const CommandResult result =
        execute_command(*bench.store, "scenarios", "run", params({{"path", u8(path)}, {"dry_run", "yes"}}));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Scenario dry run complete.");
    EXPECT_TRUE(result.output_files.empty());
    // The path fields stay in the data as empty text, so a reader finds the same keys after a dry
    // run as after a real one.
    EXPECT_EQ(result.data["metadata_path"], "");
    EXPECT_EQ(result.data["clips_folder"], "");
    EXPECT_EQ(result.data["logs"], ordered_json::array({"Dry run: validation complete."}));
    EXPECT_TRUE(bench.server->requests().isEmpty());
}

// The same scenario on a stock server: every event's editor form is refused (with 400 for a document whose
// first member is text, with 500 for one that starts with a number), converted and rendered at the
// scenario's size and length. The events run the real public workflows one after another: the subgraph
// template, the same template in the older form, and the two GGUF workflows full of custom node packs,
// whose VideoHelperSuite outputs (VHS_VideoCombine) take the scenario's frame rate too.
TEST(ScenariosCommands, RunOnAStockServerConvertsAndReportsTheRunsFiles)
{
    // The options are needed while the bench is being constructed, so a lambda called on the spot
    // fills them in first.
    test::ScenarioBench bench{[] {
        test::FakeComfyUIOptions o;
        o.stock = true;
        return o;
    }()};
    const QString data = QStringLiteral(QRN_TEST_DATA_DIR) + u"/comfyui-workflows/"_s;
    const QByteArray subgraph_bytes = test::read_file(data + u"comfy-org_video_wan2_2_14B_i2v_subgraph.json"_s);
    // ordered_json keeps insertion order, so adding the number before the copy makes it the first
    // member. The loop skips the template's own last_node_id, which would otherwise replace the 4.
    ordered_json numbered = ordered_json::object();
    numbered["last_node_id"] = 4;
    // The template again, its first member moved behind a number as older editors save it.
    const ordered_json text_first = ordered_json::parse(subgraph_bytes.toStdString());
    for (const auto &item : text_first.items())
        if (item.key() != "last_node_id")
            numbered[item.key()] = item.value();

    struct Workflow {
        QString name;
        QByteArray bytes;
        int fps;
    };
    // The order matters: events, paths and the server's prompts are all matched to this array by
    // index.
    const Workflow workflows[] = {
        {u"wan22 subgraph.json"_s, subgraph_bytes, 18},
        {u"numbered.json"_s, QByteArray::fromStdString(numbered.dump(2)), 18},
        {u"gguf.json"_s, test::read_file(data + u"umeairt_WAN2.2_Img2Video_GGUF.json"_s), 18},
        {u"gguf speed.json"_s, test::read_file(data + u"umeairt_IMG_to_VIDEO_speed_gguf.json"_s), 18},
    };
    ScenarioProject project = test::tiny_project(u"Stock run"_s);
    QStringList paths;
    for (const Workflow &w : workflows) {
        paths << bench.install.path(u"workflows/"_s + w.name);
        test::write_file(paths.last(), w.bytes);
        // Only the first event starts from an image; each later one depends on the event before
        // it. That makes the four events a single chain, hence one joined file rather than four.
        project.events.push_back(project.events.empty() ? test::source_event(bench.image, paths.last())
                                                        : test::dependent_event(project.events.back(), paths.last()));
    }
    const QString path = save_scenario(project, bench.install.path(u"stock.json"_s));

    const CommandResult result = execute_command(*bench.store, "scenarios", "run", params({{"path", u8(path)}}));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Scenario complete.");
    // Asserted, not just expected, because the lines below index the first element.
    ASSERT_EQ(result.output_files.size(), 1u);
    EXPECT_TRUE(QFileInfo(qs(result.output_files[0])).isFile());
    EXPECT_TRUE(result.output_files[0].ends_with("_chain_1_joined.mp4"));
    const QString metadata_path = qs(result.data["metadata_path"].get<std::string>());
    const ordered_json metadata = ordered_json::parse(test::read_file(metadata_path).toStdString());
    EXPECT_EQ(metadata["run"]["joined_outputs"], ordered_json::array({result.output_files[0]}));
    EXPECT_EQ(metadata["run"]["events"].size(), std::size(workflows));
    // The one chain is the run's one clip for Encode Merge.
    const QDir clips(qs(result.data["clips_folder"].get<std::string>()));
    // The clip is named after the joined file with "01_" in front, its position in the run.
    EXPECT_EQ(clips.entryList(QDir::Files), QStringList{u"01_"_s + QFileInfo(qs(result.output_files[0])).fileName()});

    QStringList logs;
    for (const ordered_json &line : result.data["logs"])
        logs << qs(line.get<std::string>());
    // One refusal is logged per event, four in all: a refusal of one workflow does not switch the
    // later ones straight to the converted form.
    EXPECT_EQ(logs.filter(u"ComfyUI refused the editor form; submitting the converted API form."_s).size(),
              qsizetype(std::size(workflows)));
    EXPECT_EQ(logs.last(), u"Scenario complete"_s);
    // Four conversions share a single GET /object_info request, so the node descriptions are
    // fetched once per run and reused.
    EXPECT_EQ(bench.server->requests().filter(u"GET /object_info"_s).size(), 1);
    const ordered_json prompts = bench.server->state()["prompts"];
    ASSERT_EQ(prompts.size(), std::size(workflows));
    for (size_t i = 0; i < std::size(workflows); ++i) {
        SCOPED_TRACE(u8(workflows[i].name));
        // Prompt i belongs to event i. The recorded form is "api", meaning the converted document
        // was submitted and not the editor's.
        EXPECT_EQ(prompts[i]["form"], "api");
        EXPECT_EQ(prompts[i]["width"], 64);
        EXPECT_EQ(prompts[i]["height"], 64);
        EXPECT_EQ(prompts[i]["length"], 9);
        EXPECT_EQ(prompts[i]["fps"], workflows[i].fps);
        // Size, length and frame rate are applied to what is submitted; the user's workflow file
        // must stay the same byte for byte.
        EXPECT_EQ(test::read_file(paths[qsizetype(i)]), workflows[i].bytes);
    }
}
