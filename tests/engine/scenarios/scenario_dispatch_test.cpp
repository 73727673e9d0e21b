// ctest-labels: comfyui ffmpeg
// Runs that survive a crash (resume from the checkpoint and the prompt side file) and runs spread over
// several ComfyUI servers.
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/fake_comfyui.h"
#include "support/scenario_bench.h"
#include "support/temp_install.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// Gives an empty string unless exactly one run folder exists. The kill test polls this while the
// run tool is still starting, so having no folder yet must be an ordinary answer and not a
// failure.
QString only_run_folder(const TempInstall &install)
{
    const QStringList runs = QDir(install.layout().scenario_runs_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return runs.size() == 1 ? install.layout().scenario_runs_dir + u'/' + runs[0] : QString();
}

// Counts the top-level entries of the prompt side file. Zero covers a file that can't be read yet
// as well as one that doesn't hold an object, so a poll may begin before the run has written
// anything.
size_t recorded_prompts(const QString &run_folder)
{
    const auto doc = read_json_file(run_folder + u"/prompts.json"_s);
    return doc && doc->is_object() ? doc->size() : 0;
}

// The stand-in's "prompts" per workflow image name.
int prompts_for_image(const ordered_json &prompts, const std::string &image)
{
    int count = 0;
    for (const ordered_json &prompt : prompts)
        count += prompt["image"] == image ? 1 : 0;
    return count;
}

FakeComfyUIOptions fast_options(double render_seconds, bool real_video)
{
    FakeComfyUIOptions o;
    o.accept_editor_form = true;
    o.render_seconds = render_seconds;
    o.real_video = real_video;
    return o;
}

} // namespace

// ---- pure pieces

TEST(ScenarioServers, PromptStateFromHistoryAndQueue)
{
    // History is an object keyed by prompt id, so p1 is found by its key and its status_str
    // decides between finished and failed.
    const ordered_json finished =
        ordered_json::parse(R"({"p1": {"status": {"status_str": "success"}, "outputs": {}}})");
    const ordered_json failed = ordered_json::parse(R"({"p1": {"status": {"status_str": "error", "messages": []}}})");
    // A queue entry is an array with the prompt id at index 1. The bare string "junk" among the
    // pending entries has to be passed over without upsetting the search for p2.
    const ordered_json queue = ordered_json::parse(
        R"({"queue_running": [[3, "p1", {}, {}, []]], "queue_pending": [[4, "p2", {}, {}, []], "junk"]})");
    struct Case {
        const char *name;
        ordered_json history;
        ordered_json queue;
        QString id;
        PromptState state;
    };
    // In the failed case p1 is in the history and also in queue_running, and the history wins. If
    // the queue were asked first, the answer would be Pending and a run would go on waiting for a
    // prompt that has already ended. The last case has the wrong JSON types on both sides, which
    // must give Unknown.
    const Case cases[] = {
        {"finished", finished, ordered_json::object(), u"p1"_s, PromptState::Finished},
        {"failed", failed, queue, u"p1"_s, PromptState::Failed},
        {"running", ordered_json::object(), queue, u"p1"_s, PromptState::Pending},
        {"pending", ordered_json::object(), queue, u"p2"_s, PromptState::Pending},
        {"forgotten", ordered_json::object(), queue, u"p3"_s, PromptState::Unknown},
        {"odd answers", ordered_json::array(), ordered_json("x"), u"p1"_s, PromptState::Unknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt_state(c.id, c.history, c.queue), c.state);
    }
}

TEST(ScenarioServers, WorkflowNeedsAndServerFitness)
{
    // Editor form: muted, bypassed and editor-only nodes and subgraph instances need nothing of their own;
    // the subgraph's inner nodes do. Model names are compared with "/" separators.
    WorkflowNeeds needs;
    // Node 1 gives UNETLoader and wan/high.safetensors, while its "default" is no model file. Node
    // 2 is muted and node 3 bypassed, so neither their types nor muted.safetensors count. The
    // Note's text ends like a model name but is still ignored. Node 5's type is the id of a
    // subgraph, so it stands for the VAELoader inside.
    needs.add(ordered_json::parse(R"({"nodes": [
        {"id": 1, "type": "UNETLoader", "mode": 0, "widgets_values": ["wan\\high.safetensors", "default"]},
        {"id": 2, "type": "LoraLoaderModelOnly", "mode": 2, "widgets_values": ["muted.safetensors", 1]},
        {"id": 3, "type": "KSampler", "mode": 4, "widgets_values": []},
        {"id": 4, "type": "Note", "mode": 0, "widgets_values": ["see model.safetensors"]},
        {"id": 5, "type": "6f0c-sub", "mode": 0, "widgets_values": []}],
      "definitions": {"subgraphs": [{"id": "6f0c-sub", "nodes": [
        {"id": 1, "type": "VAELoader", "mode": 0, "widgets_values": ["wan_vae.safetensors"]}]}]}})"));
    // API form.
    needs.add(ordered_json::parse(
        R"({"7": {"class_type": "CLIPLoader", "inputs": {"clip_name": "umt5.GGUF", "type": "wan", "x": ["1", 0]}}})"));
    // Both add calls collect into the same sets, so one object can hold the needs of several
    // workflows. umt5.GGUF shows that the extension is matched without regard to case, and the
    // link ["1", 0] adds nothing.
    EXPECT_EQ(needs.node_types, (std::set<std::string>{"CLIPLoader", "UNETLoader", "VAELoader"}));
    EXPECT_EQ(needs.model_files, (std::set<std::string>{"umt5.GGUF", "wan/high.safetensors", "wan_vae.safetensors"}));

    const ordered_json all_nodes =
        ordered_json::parse(R"({"CLIPLoader": {}, "UNETLoader": {}, "VAELoader": {}, "Other": {}})");
    // The workflow asks for umt5.GGUF and the server lists text/umt5.GGUF, which still counts as a
    // match. The other two names match as they are.
    const std::set<std::string> models{"wan/high.safetensors", "wan_vae.safetensors", "text/umt5.GGUF"};
    const std::set<std::string> few_models{"wan_vae.safetensors"};
    struct Case {
        const char *name;
        ordered_json object_info;
        // A pointer, so that null can mean the server gave no listing. An empty set would mean
        // something else: a server that has no models.
        const std::set<std::string> *models;
        QString reason;
    };
    // Missing names are listed in the sorted order of the sets, which keeps the reasons stable:
    // CLIPLoader comes before UNETLoader, whatever the order of the nodes in the workflow.
    const Case cases[] = {
        {"everything there (a model listed below a subfolder counts)", all_nodes, &models, u""_s},
        {"no model listing: models taken on trust", all_nodes, nullptr, u""_s},
        {"a node pack missing", ordered_json::parse(R"({"VAELoader": {}})"), &models,
         u"it lacks the node type(s) CLIPLoader, UNETLoader"_s},
        {"models missing", all_nodes, &few_models, u"it lacks the model file(s) umt5.GGUF, wan/high.safetensors"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_unfit_reason(needs, c.object_info, c.models), c.reason);
    }
}

TEST(ScenarioServers, ServerListStartsWithTheConfiguredUrl)
{
    TempInstall install;
    SettingsStore store;
    // An empty store still gives one server, the local default, so a run has somewhere to go
    // without any settings.
    EXPECT_EQ(comfyui_server_urls(store), QStringList{u"http://127.0.0.1:8188"_s});
    store.set(keys::settings::COMFYUI_API_URL, " http://gpu-a:8188// ", false);
    // Of these five entries two are added. The empty string and the number 5 are dropped, and
    // gpu-a is already there as the configured server. That repeat is found because addresses are
    // compared after trimming: the configured one was stored with spaces and slashes.
    store.set(keys::settings::COMFYUI_EXTRA_API_URLS,
              ordered_json::array({"http://gpu-b:8188/", "", 5, "http://gpu-a:8188", "http://gpu-c:8188"}), false);
    EXPECT_EQ(comfyui_server_urls(store),
              (QStringList{u"http://gpu-a:8188"_s, u"http://gpu-b:8188"_s, u"http://gpu-c:8188"_s}));
}

// ---- resume

TEST(ScenarioResume, KilledDuringTheSecondOfFourContinuesWhereItStopped)
{
    struct Case {
        const char *name;
        bool server_forgets; // the server restarted while the run was down
        int prompts_in_all;  // event 2 is queued twice when the server forgot it
        QString event_2_line;
        bool ids_in_file = true; // false: the scenario file's events have no ids
    };
    const Case cases[] = {
        {"server kept the prompt", false, 4, u""_s},
        {"server forgot the prompt", true, 5, u"is unknown to the server; queueing it again."_s},
        {"file without event ids", false, 4, u""_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so that neither the run folders nor the server's prompt count
        // carry over. Half a second of rendering is the window in which the first process has to
        // be killed.
        ScenarioBench bench{fast_options(0.5, true)};
        ScenarioProject project = tiny_project(u"crash"_s);
        project.events.push_back(source_event(bench.image, bench.workflow));
        // Each new event takes the one before it as its source, so the four form a single chain
        // and can't be rendered out of order. That is why two recorded prompts later mean that
        // event 2 is the one under way.
        for (int i = 0; i < 3; ++i)
            project.events.push_back(dependent_event(project.events.back(), bench.workflow));
        QString scenario_path = save_scenario(project, bench.install.path(u"crash.json"_s));
        if (!c.ids_in_file) {
            // The ids and the links between events are both removed, so the loader has to supply
            // them again. The project is then reloaded, because the metadata is compared with its
            // ids further down.
            ordered_json doc = *read_json_file(scenario_path);
            for (ordered_json &event : doc["events"]) {
                event.erase("id");
                event.erase("source_event_id");
            }
            write_file(scenario_path, json_file_bytes(doc));
            project = load_scenario(scenario_path);
            // Ids filled in by the loader follow the position: the event at index 1 is event_2.
            // Two processes that load the same file therefore agree on them, which matching a
            // checkpoint to its scenario depends on.
            ASSERT_EQ(project.events[1].id, u"event_2"_s);
        }

        // The run goes into a process of its own because a crash can't be staged inside the test:
        // the kill must end it with no destructor or cleanup code getting a turn.
        QProcess first;
        first.start(test_tool(u"scenario_run_tool"_s), {bench.install.root(), u"run"_s, scenario_path});
        ASSERT_TRUE(first.waitForStarted());
        // Event 2 is queued and its prompt id recorded: kill the process while the server renders it.
        QString run_folder;
        // Two entries in the side file mean that event 2's id is on disk. Killing earlier could
        // leave the resume with no prompt to ask the server about.
        ASSERT_TRUE(wait_until([&] {
            run_folder = only_run_folder(bench.install);
            return !run_folder.isEmpty() && recorded_prompts(run_folder) == 2;
        })) << first.readAllStandardOutput().toStdString()
            << first.readAllStandardError().toStdString();
        first.kill();
        first.waitForFinished();
        // Checks the premise of the test: event 1 is in the checkpoint and event 2 is not. Had
        // event 2 finished before the kill, the resume would have no interrupted prompt to deal
        // with.
        ASSERT_EQ(load_checkpoint(run_folder + u"/checkpoint.json"_s)["completed_events"], 1);
        // Done between the two processes, so the first run had a normal server and the second
        // finds event 2's recorded id unknown.
        if (c.server_forgets)
            bench.server->configure(ordered_json::parse(R"({"forget": true})"));

        QProcess second;
        second.start(test_tool(u"scenario_run_tool"_s),
                     {bench.install.root(), u"resume"_s, run_folder + u"/checkpoint.json"_s});
        ASSERT_TRUE(second.waitForFinished(60000));
        const QString out = QString::fromUtf8(second.readAllStandardOutput());
        ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString() << u8(out);

        // Event 1 was not rendered again; event 2 came from the server's history or was queued again.
        const ordered_json prompts = bench.server->state()["prompts"];
        // Four events make four prompts when event 2's first prompt is picked up again. When the
        // server forgot it, the second one for event 2 makes five.
        EXPECT_EQ(int(prompts.size()), c.prompts_in_all);
        // Event 1 is the one that starts from source.png; the later events continue from the clip
        // before them. A count of 1 therefore shows that the resume didn't queue event 1 again.
        EXPECT_EQ(prompts_for_image(prompts, "source.png"), 1);
        EXPECT_TRUE(out.contains(u"Resuming run "_s) && out.contains(u": 1 of 4 events already rendered"_s)) << u8(out);
        // When the server kept the prompt, either message is right. Which one appears depends on
        // whether the half-second render ended before the second process asked.
        if (c.server_forgets)
            EXPECT_TRUE(out.contains(c.event_2_line)) << u8(out);
        else
            EXPECT_TRUE(out.contains(u"finished while the run was stopped; taking its outputs."_s) ||
                        out.contains(u"is still queued on "_s))
                << u8(out);
        EXPECT_FALSE(out.contains(u"Rendering event 1 of 4"_s));

        // The chain is complete: four clips joined, the metadata in scenario order.
        const ordered_json metadata = *read_json_file(run_folder + u"/metadata.json"_s);
        ASSERT_EQ(metadata["run"]["events"].size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(metadata["run"]["events"][i]["event_id"], u8(project.events[i].id));
            EXPECT_EQ(metadata["run"]["events"][i]["chain_order"], int(i) + 1);
            EXPECT_EQ(metadata["run"]["events"][i]["represented_by_joined_output"], true);
        }
        // The run id is the timestamp at the end of the folder name, 15 characters long: eight for
        // the date, an underscore and six for the time.
        EXPECT_EQ(metadata["run"]["run_id"], u8(QFileInfo(run_folder).fileName().right(15)));
        const QString joined = qs(metadata["run"]["joined_outputs"][0].get<std::string>());
        // The frames are counted in the joined file itself, so a join that left out the clip from
        // before the kill would come up short.
        EXPECT_EQ(get_video_info(joined).total_frames, 36);
        EXPECT_EQ(load_checkpoint(run_folder + u"/checkpoint.json"_s)["completed_events"], 4);
    }
}

TEST(ScenarioResume, CommandRefusesChangedScenariosAndFinishesRenderedRuns)
{
    ScenarioBench bench{fast_options(0, true)};
    ScenarioProject project = tiny_project(u"resumable"_s);
    project.events.push_back(source_event(bench.image, bench.workflow));
    project.events.push_back(dependent_event(project.events.back(), bench.workflow));
    const QString scenario_path = save_scenario(project, bench.install.path(u"resumable.json"_s));
    const ScenarioRunResult full = bench.runner().run(project);
    // The checkpoint lies beside the metadata in the run folder, so both paths follow from the one
    // the result reports.
    const QString run_folder = QFileInfo(full.metadata_path).path();
    const QString checkpoint = run_folder + u"/checkpoint.json"_s;
    // Calls the command as a user would, with nothing but the checkpoint path. What differs
    // between the calls below is the state of the files on disk.
    const auto resume = [&] {
        ordered_json params = ordered_json::object();
        params["checkpoint"] = u8(checkpoint);
        return execute_command(*bench.store, "scenarios", "resume", params);
    };

    // A finished run is not run twice.
    CommandResult done = resume();
    EXPECT_FALSE(done.success);
    // The metadata file is what marks a run as complete. Removing it below is enough to make the
    // same run resumable.
    EXPECT_EQ(done.message, "This run is already complete: " + u8(full.metadata_path));

    // Crashed after rendering, before the join: the resume renders nothing and joins as a full run.
    QFile::remove(full.metadata_path);
    // The joined clip goes too, so that finding it among the outputs afterwards can't be put down
    // to the first run.
    QFile::remove(full.joined_outputs[0]);
    const int prompts_before = int(bench.server->state()["prompts"].size());
    const CommandResult finished = resume();
    ASSERT_TRUE(finished.success) << finished.message;
    EXPECT_EQ(finished.message, "Scenario complete.");
    // An unchanged prompt count shows that both clips were taken from the checkpoint and nothing
    // was sent to the server.
    EXPECT_EQ(int(bench.server->state()["prompts"].size()), prompts_before);
    EXPECT_EQ(finished.output_files, std::vector<std::string>{u8(full.joined_outputs[0])});
    EXPECT_TRUE(QFileInfo(full.metadata_path).isFile());
    EXPECT_EQ(finished.data["logs"][0], "Resuming run " + u8(full.run_id) + ": 2 of 2 events already rendered");

    // The scenario file changed since: refused before anything is touched.
    QFile::remove(full.metadata_path);
    // Each change alters one thing, and the message has to name the right group: the events, or
    // the settings shared by the whole scenario. The frame count belongs to the second.
    struct Change {
        const char *name;
        std::function<void(ScenarioProject &)> edit;
        std::string message;
    };
    const Change changes[] = {
        {"an event's prompt", [](ScenarioProject &p) { p.events[1].positive_prompt = u"rain"_s; },
         "Cannot resume: the scenario's events changed since the checkpoint was written. Run it again instead."},
        {"the frame count", [](ScenarioProject &p) { p.frame_count = 17; },
         "Cannot resume: the scenario's size, frame count, frame rate or model changed since the checkpoint was "
         "written. Run it again instead."},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        ScenarioProject edited = load_scenario(scenario_path);
        change.edit(edited);
        // The edit is saved over the original path because the resume command compares the
        // checkpoint with the scenario file, not with a project in memory.
        save_scenario(edited, scenario_path);
        const CommandResult refused = resume();
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.message, change.message);
        // The metadata was removed before the loop, so its absence here shows that the refused
        // resume didn't go on to finish the run.
        EXPECT_FALSE(QFileInfo::exists(full.metadata_path));
        // The lookup applies the same comparison: for an edited scenario the unfinished run isn't
        // offered at all.
        EXPECT_EQ(unfinished_run_checkpoint(edited), u""_s);
        // Puts the original back, so the next change is tested alone and the lookup after the loop
        // sees the unchanged scenario.
        save_scenario(project, scenario_path);
    }
    // The unchanged scenario finds its unfinished run (the tab's Resume button).
    EXPECT_EQ(unfinished_run_checkpoint(load_scenario(scenario_path)), checkpoint);
}

// ---- several servers

TEST(ScenarioServers, SixIndependentEventsSpreadOverThreeServers)
{
    ScenarioBench bench{fast_options(0.4, false)};
    FakeComfyUIOptions shared = fast_options(0.4, false);
    // The three servers write to one output folder, so a clip is found in the same place whichever
    // of them rendered it.
    shared.output_dir = bench.server->output_dir();
    FakeComfyUI second(shared);
    FakeComfyUI third(shared);
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS, ordered_json::array({u8(second.url()), u8(third.url())}),
                     false);
    ScenarioProject project = tiny_project(u"spread"_s);
    // Source events don't wait for one another, so all six are ready at once and nothing but the
    // number of servers limits the spread.
    for (int i = 0; i < 6; ++i)
        project.events.push_back(source_event(bench.image, bench.workflow));

    QStringList lines;
    std::vector<std::pair<int, QString>> progress;
    QElapsedTimer clock;
    clock.start();
    const ScenarioRunResult result =
        bench.runner().run(project, {.log = [&](const QString &line) { lines << line; },
                                     .progress = [&](int p, const QString &t) { progress.emplace_back(p, t); }});
    const qint64 elapsed = clock.elapsed();

    // Every server took work; six renders in all, about two render times instead of six.
    size_t rendered = 0;
    for (const FakeComfyUI *server : {bench.server.get(), &second, &third}) {
        const size_t count = server->state()["prompts"].size();
        // At least one prompt per server is asked for, not exactly two, because which server is
        // free first depends on timing.
        EXPECT_GE(count, 1u) << u8(server->url());
        rendered += count;
    }
    EXPECT_EQ(rendered, 6u);
    // Six renders in a row would take at least 6 * 400 = 2400 ms. Two rounds on three servers take
    // about 800 ms, which leaves plenty of room for a slow machine while still ruling out
    // one-by-one rendering.
    EXPECT_LT(elapsed, 6 * 400) << u8(lines.join(u'\n'));

    // The metadata lists the events in scenario order; the checkpoint has all six.
    ASSERT_EQ(result.event_results.size(), 6u);
    // Renders may finish in any order, so the results have to be put back in scenario order.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(result.event_results[i].event_id, project.events[i].id);
    const QString run_folder = QFileInfo(result.metadata_path).path();
    EXPECT_EQ(load_checkpoint(run_folder + u"/checkpoint.json"_s)["completed_events"], 6);
    EXPECT_EQ(progress.back(), (std::pair<int, QString>{100, u"Scenario complete"_s}));
    // Rendering ends at 80 percent and the rest is left for the work after it. Counting exactly
    // one such report rules out a repeat when several servers finish close together.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const auto &p) { return p.second == u"Rendered 6/6"_s && p.first == 80; }),
              1);
}

TEST(ScenarioServers, UnfitServersAreSkippedAndAFailingServersWorkMovesOn)
{
    ScenarioBench bench{fast_options(0.2, false)};
    // The workflow also loads a model that only the first server has.
    ordered_json workflow = editor_workflow(WorkflowOutput::SaveVideo);
    // The added loader makes the model file part of the workflow's needs. The servers then differ
    // in the three ways tested here: no model, no node type, and a render that fails.
    workflow["nodes"].push_back(ordered_json::parse(
        R"({"id": 9, "type": "UNETLoader", "mode": 0, "widgets_values": ["wan22/high.safetensors", "default"]})"));
    const QString workflow_path = bench.write_workflow(u"with_model.json"_s, workflow);
    write_file(bench.server->root() + u"/models/diffusion_models/wan22/high.safetensors"_s, "weights");

    FakeComfyUIOptions shared = fast_options(0.2, false);
    shared.output_dir = bench.server->output_dir();
    FakeComfyUI no_model(shared); // its models folder is empty
    FakeComfyUI no_node(shared);
    no_node.configure(ordered_json::parse(R"({"hide_nodes": ["WanImageToVideo"]})"));
    // This server gets the model file, so the hidden node type is the one reason left for skipping
    // it.
    write_file(no_node.root() + u"/models/diffusion_models/wan22/high.safetensors"_s, "weights");
    FakeComfyUI failing(shared); // passes the check, then every render fails
    write_file(failing.root() + u"/models/diffusion_models/wan22/high.safetensors"_s, "weights");
    failing.configure(ordered_json::parse(R"({"render": "error"})"));
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS,
                     ordered_json::array({u8(no_model.url()), u8(no_node.url()), u8(failing.url())}), false);

    ScenarioProject project = tiny_project(u"failover"_s);
    for (int i = 0; i < 4; ++i)
        project.events.push_back(source_event(bench.image, workflow_path));
    QStringList lines;
    const ScenarioRunResult result = bench.runner().run(project, {.log = [&](const QString &line) { lines << line; }});
    ASSERT_EQ(result.event_results.size(), 4u);

    // One line although there are four events: a server is checked and reported once for the run,
    // not for each event.
    EXPECT_EQ(lines
                  .filter(u"Skipping ComfyUI server %1: it lacks the model file(s) wan22/high.safetensors"_s.arg(
                      no_model.url()))
                  .size(),
              1)
        << u8(lines.join(u'\n'));
    EXPECT_EQ(
        lines.filter(u"Skipping ComfyUI server %1: it lacks the node type(s) WanImageToVideo"_s.arg(no_node.url()))
            .size(),
        1);
    EXPECT_EQ(lines.filter(u"ComfyUI server %1 failed: ComfyUI reported a render error: "_s.arg(failing.url())).size(),
              1);
    EXPECT_TRUE(no_model.state()["prompts"].empty());
    EXPECT_TRUE(no_node.state()["prompts"].empty());
    // The failing server gets one prompt and is then left out. Its event moves to the first
    // server, which ends up with four prompts, so the four events took five in all.
    EXPECT_EQ(failing.state()["prompts"].size(), 1u);
    EXPECT_EQ(bench.server->state()["prompts"].size(), 4u);

    // With no server left that can render, the run fails with each server's reason.
    failing.configure(ordered_json::parse(R"({"render": "ok"})"));
    // The list now holds just the two servers that fail the check, so the run has to end before
    // anything is rendered.
    bench.store->set(keys::settings::COMFYUI_API_URL, u8(no_node.url()), false);
    bench.store->set(keys::settings::COMFYUI_EXTRA_API_URLS, ordered_json::array({u8(no_model.url())}), false);
    const QString message = QString::fromStdString(error_of([&] { bench.runner().run(project); }));
    EXPECT_TRUE(message.startsWith(u"No ComfyUI server could render the scenario. "_s)) << u8(message);
    // The message names each server's address with its own reason, so a user with several servers
    // can tell which one lacks what.
    EXPECT_TRUE(message.contains(no_node.url() + u": it lacks the node type(s) WanImageToVideo"_s)) << u8(message);
    EXPECT_TRUE(message.contains(no_model.url() + u": it lacks the model file(s) wan22/high.safetensors"_s))
        << u8(message);
}
