// The Scenarios tab's logic without the widgets: field reading with the preset bookkeeping, the texts
// it shows, the saved list, and the event list edits that keep groups intact.

#include "quorrin/engine/scenarios/scenario_editor.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/temp_install.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// No id is set here, yet the tests look events up by id and expect to hit the right one, so they
// rely on a default-constructed event already carrying an id of its own.
ScenarioEvent source(const QString &name)
{
    ScenarioEvent e;
    e.name = name;
    e.image_path = u"/img/"_s + name + u".png"_s;
    e.workflow_path = u"/wf/"_s + name + u".json"_s;
    e.positive_prompt = name + u" up"_s;
    return e;
}

// The link is the id of the event above, copied when this is called, so that event must be built
// first. Lists made from copies keep their ids, which keeps the links valid. Image and prompts
// stay unset, since the picture comes from the previous render.
ScenarioEvent dependent(const ScenarioEvent &above, const QString &name)
{
    ScenarioEvent e;
    e.name = name;
    e.use_previous_last_frame = true;
    e.source_event_id = above.id;
    e.workflow_path = above.workflow_path;
    return e;
}

QStringList names(const std::vector<ScenarioEvent> &events)
{
    QStringList out;
    for (const ScenarioEvent &e : events)
        out << e.name;
    return out;
}

} // namespace

TEST(ScenarioEditor, SizeDefaultsOfOlderDocuments)
{
    // 1536 alone does not trigger the fallback: 1536x1536 and 1080x1536 become 1080x768, while
    // 1536x1080 and 832x1536 stay. Zeros are filled one field at a time, so 640x0 gives 640x768
    // and keeps its 9 frames. Only a frame count of 0 turns into 121.
    const struct {
        int width, height, frames;
        int want_width, want_height, want_frames;
    } rows[] = {
        {1536, 1536, 121, 1080, 768, 121}, {0, 0, 0, 1080, 768, 121},      {1080, 1536, 81, 1080, 768, 81},
        {1536, 1080, 81, 1536, 1080, 81},  {832, 1536, 49, 832, 1536, 49}, {640, 0, 9, 640, 768, 9},
    };
    for (const auto &r : rows) {
        ScenarioProject p;
        p.width = r.width;
        p.height = r.height;
        p.frame_count = r.frames;
        apply_scenario_size_defaults(p);
        EXPECT_EQ(std::tuple(p.width, p.height, p.frame_count), std::tuple(r.want_width, r.want_height, r.want_frames))
            << r.width << "x" << r.height;
    }
    const ScenarioProject fresh = default_scenario_project(u"m"_s);
    EXPECT_EQ(std::tuple(fresh.width, fresh.height, fresh.frame_count, fresh.fps), std::tuple(1080, 768, 121, 18));
    EXPECT_EQ(fresh.model_id, u"m"_s);
}

TEST(ScenarioEditor, FieldsIntoTheDocument)
{
    ScenarioProject p;
    // Text is trimmed but not corrected: 1084 goes in as it is, although correction_hints would
    // suggest 1080. An unreadable height ends as 0, whereas blank frames and unreadable fps end as
    // 101 and 18.
    sync_project_fields(p, {.name = u"  Night  "_s,
                            .width = u" 1084 "_s,
                            .height = u"7x"_s,
                            .frames = u""_s,
                            .fps = u"abc"_s,
                            .run_encode_after = true,
                            .play_sound_at_end = true,
                            .preset_id = {}});
    EXPECT_EQ(p.name, u"Night"_s);
    EXPECT_EQ(std::tuple(p.width, p.height, p.frame_count, p.fps), std::tuple(1084, 0, 101, 18));
    EXPECT_TRUE(p.run_encode_after);
    EXPECT_TRUE(p.play_sound_at_end);
    // The frame text is beyond a 32-bit int. It ends as 101 like a blank field, neither clamped
    // nor wrapped. A name of spaces counts as no name.
    sync_project_fields(p, {.name = u"   "_s, .frames = u"99999999999"_s});
    EXPECT_EQ(p.name, u"Untitled Scenario"_s);
    EXPECT_EQ(p.frame_count, 101);

    // Preset bookkeeping: (document preset, modified before, chosen) -> (modified after).
    const struct {
        const char *had;
        bool modified_before;
        const char *chosen;
        bool modified_after;
    } rows[] = {
        {"wan22-8gb-vertical", true, "wan22-8gb-vertical", false}, // the document's own preset again
        {"wan22-8gb-vertical", false, "wan22-16gb-square", true},  // another preset
        {"", false, "wan22-16gb-square", true},                    // a preset on a custom document
        {"wan22-8gb-vertical", true, "", true},                    // Custom keeps the flag
        {"wan22-8gb-vertical", false, "", false},
        {"", true, "", true},
    };
    for (const auto &r : rows) {
        ScenarioProject q;
        q.preset_id = qs(r.had);
        q.preset_modified = r.modified_before;
        // The flag depends on the id the document held before this call, and the call also
        // replaces that id, even with an empty one. Comparing after the replacement would make
        // every choice look like the document's own preset.
        sync_project_fields(q, {.preset_id = qs(r.chosen)});
        EXPECT_EQ(q.preset_modified, r.modified_after) << r.had << " -> " << r.chosen;
        EXPECT_EQ(q.preset_id, qs(r.chosen));
    }
}

TEST(ScenarioEditor, TextsTheTabShows)
{
    // The pointer is dereferenced below, so an unknown id has to end the test here.
    const RecommendedPreset *reference = find_built_in_preset(u"wan22-16gb-horizontal"_s);
    ASSERT_TRUE(reference);
    EXPECT_EQ(preset_item_text(*reference), u"16 GB \u00b7 Horizontal 4:3 \u00b7 1080\u00d7768 \u00b7 121f @ 18 FPS"_s);
    // 1080 x 768 = 829,440 pixels, and 121 frames / 18 fps = 6.722, shown with two decimals.
    EXPECT_EQ(applied_preset_message(*reference),
              u"Applied 16 GB \u00b7 Horizontal 4:3: 829,440 pixels, 6.72 seconds. "_s + reference->note);
    const RecommendedPreset *vertical = find_built_in_preset(u"wan22-8gb-vertical"_s);
    ASSERT_TRUE(vertical);
    // These numbers feed the message below: 536 x 712 = 381,632 pixels and 81 / 18 = 4.5, padded
    // to 4.50.
    EXPECT_EQ(std::tuple(vertical->width, vertical->height, vertical->frame_count, vertical->fps),
              std::tuple(536, 712, 81, 18));
    EXPECT_TRUE(applied_preset_message(*vertical).startsWith(
        u"Applied 8 GB \u00b7 Vertical 3:4: 381,632 pixels, 4.50 seconds. Use quantized"_s));

    // 999 and 1000 sit on either side of the first separator; the negative value shows that the
    // sign is not counted as a digit.
    const std::pair<long long, const char *> thousands[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {829440, "829,440"}, {1234567, "1,234,567"}, {-4096, "-4,096"}};
    for (const auto &[value, text] : thousands)
        EXPECT_EQ(with_thousands_separators(value), qs(text));

    // Blank or zero fps gives a dash, as there is nothing to divide by. Blank frames count as 0,
    // and a negative result is raised to zero: 121 / -2 = -60.5 shows 0.00 s, not a dash.
    const struct {
        const char *frames, *fps, *label;
    } durations[] = {
        {"121", "18", "Duration: 6.72 s"}, {"81", " 18 ", "Duration: 4.50 s"}, {"121", "", "Duration: \u2014"},
        {"121", "0", "Duration: \u2014"},  {"", "18", "Duration: 0.00 s"},     {"-5", "18", "Duration: 0.00 s"},
        {"121", "-2", "Duration: 0.00 s"},
    };
    for (const auto &d : durations)
        EXPECT_EQ(duration_label_text(qs(d.frames), qs(d.fps)), qs(d.label)) << d.frames << "/" << d.fps;

    // The suggestion rounds down: 1084 / 8 = 135.5, so 135 x 8 = 1080 rather than 1088.
    EXPECT_EQ(correction_hints(u"1084"_s, u"768"_s, 121),
              QStringList{u"1084 is not divisible by 8. Use 1080 to avoid increasing memory use."_s});
    // Hints come in the order width, height, frames. Both sizes give the same sentence and it is
    // not merged into one, hence three entries. A blank size counts as out of range.
    const QStringList all = correction_hints(u""_s, u"9000"_s, 100);
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], u"Dimension must be between 64 and 8192."_s);
    EXPECT_EQ(all[1], u"Dimension must be between 64 and 8192."_s);
    EXPECT_TRUE(all[2].contains(u"101"_s)) << all[2].toStdString();
    EXPECT_TRUE(correction_hints(u"1080"_s, u"768"_s, 121).isEmpty());
}

TEST(ScenarioEditor, SavedListLeavesTheDraftOutAndSortsByName)
{
    TempInstall install;
    const QString folder = install.layout().scenarios_dir;
    ScenarioProject a;
    a.name = u"Zebra walk"_s;
    save_scenario(a, folder + u"/alpha.json"_s);
    ScenarioProject b;
    b.name = u"Beach"_s;
    save_scenario(b, folder + u"/Beta.json"_s);
    // The draft lies in the same folder with the same name as Beta.json, so a list that let it
    // through would show Beach twice.
    save_scenario(b, scenario_draft_path());
    write_file(folder + u"/broken.json"_s, "{not json");
    write_file(folder + u"/notes.txt"_s, "x");

    // The order follows the file names without regard to case, not the shown names: Zebra walk
    // comes before Beach because alpha precedes Beta. By character code, "Beta" would come first.
    // A document that cannot be parsed stays listed under its base name, while other file types
    // are skipped.
    const std::vector<SavedScenarioEntry> expected{{folder + u"/alpha.json"_s, u"Zebra walk"_s},
                                                   {folder + u"/Beta.json"_s, u"Beach"_s},
                                                   {folder + u"/broken.json"_s, u"broken"_s}};
    EXPECT_EQ(saved_scenario_entries(folder, scenario_draft_path()), expected);
    EXPECT_EQ(scenario_draft_path(), folder + u"/_working_draft.json"_s);
}

TEST(ScenarioEditor, MovingWholeGroups)
{
    const ScenarioEvent e1 = source(u"E1"_s);
    const ScenarioEvent e2 = dependent(e1, u"E2"_s);
    const ScenarioEvent e3 = source(u"E3"_s);
    const struct {
        const char *what;
        QString id;
        // +1 moves down and -1 up, by a whole group: E1 going down takes E2 along and passes E3 in
        // one step.
        int direction;
        QStringList order;
        const char *message;
    } rows[] = {
        {"E1 down", e1.id, +1, {u"E3"_s, u"E1"_s, u"E2"_s}, "Scenario item order updated."},
        {"E3 up", e3.id, -1, {u"E3"_s, u"E1"_s, u"E2"_s}, "Scenario item order updated."},
        {"E1 up", e1.id, -1, {u"E1"_s, u"E2"_s, u"E3"_s}, "Cannot move this scenario item further in that direction."},
        {"E3 down",
         e3.id,
         +1,
         {u"E1"_s, u"E2"_s, u"E3"_s},
         "Cannot move this scenario item further in that direction."},
        {"E2 (dependent)", e2.id, +1, {u"E1"_s, u"E2"_s, u"E3"_s}, "Cannot move a locked previous-last-frame item."},
        {"missing", u"nope"_s, +1, {u"E1"_s, u"E2"_s, u"E3"_s}, "Cannot move a locked previous-last-frame item."},
    };
    for (const auto &r : rows) {
        // The move edits the list in place, so each row needs a new one.
        std::vector<ScenarioEvent> events{e1, e2, e3};
        const EventEdit edit = move_scenario_event(events, r.id, r.direction);
        EXPECT_EQ(names(events), r.order) << r.what;
        EXPECT_EQ(edit.message, qs(r.message)) << r.what;
        // An accepted move names an event to focus, a refused one names none.
        EXPECT_EQ(edit.changed, !edit.focus_id.isEmpty()) << r.what;
    }
    // A list that starts with a dependent event is left alone without a word.
    std::vector<ScenarioEvent> broken{e2, e3, e1};
    // E3 is a source with another source below it, so the move itself would be possible; it is the
    // leading E2, which belongs to no group, that stops it.
    const EventEdit edit = move_scenario_event(broken, e3.id, +1);
    EXPECT_FALSE(edit.changed);
    EXPECT_TRUE(edit.message.isEmpty());
    EXPECT_EQ(names(broken), (QStringList{u"E2"_s, u"E3"_s, u"E1"_s}));
}

TEST(ScenarioEditor, RemovingRepointsTheChain)
{
    const ScenarioEvent e1 = source(u"E1"_s);
    const ScenarioEvent e2 = dependent(e1, u"E2"_s);
    const ScenarioEvent e3 = dependent(e2, u"E3"_s);
    const ScenarioEvent e4 = source(u"E4"_s);

    std::vector<ScenarioEvent> chain{e1, e2, e3};
    EXPECT_TRUE(remove_scenario_event(chain, e2.id).changed);
    ASSERT_EQ(names(chain), (QStringList{u"E1"_s, u"E3"_s}));
    // E3 takes over the link of the removed E2. Otherwise it would point to an id that is no
    // longer in the list.
    EXPECT_EQ(chain[1].source_event_id, e1.id);
    EXPECT_TRUE(validate_event_structure(chain).isEmpty());

    std::vector<ScenarioEvent> groups{e1, e2, e4};
    // Removing a source takes its dependents along, since they would have no frame to start from.
    remove_scenario_event(groups, e1.id);
    EXPECT_EQ(names(groups), QStringList{u"E4"_s});

    std::vector<ScenarioEvent> tail{e1, e2, e4};
    remove_scenario_event(tail, e2.id);
    EXPECT_EQ(names(tail), (QStringList{u"E1"_s, u"E4"_s}));
    // E4 follows the removed event but is a source, so it must not be given a link.
    EXPECT_TRUE(tail[1].source_event_id.isEmpty());

    const EventEdit missing = remove_scenario_event(tail, u"nope"_s);
    EXPECT_FALSE(missing.changed);
    EXPECT_EQ(missing.message, u"Cannot remove scenario item: it was not found."_s);
}

TEST(ScenarioEditor, DuplicatingAndAddingKeepGroupsTogether)
{
    ScenarioEvent e1 = source(u"E1"_s);
    e1.negative_prompt = u"blur"_s;
    const ScenarioEvent e2 = dependent(e1, u"E2"_s);
    const ScenarioEvent e4 = source(u"E4"_s);

    std::vector<ScenarioEvent> events{e1, e2, e4};
    // The copy goes below the whole group, at index 2. Right after E1 it would come between E2 and
    // its source. E2 itself is not copied.
    const EventEdit dup = duplicate_scenario_event(events, e1.id);
    ASSERT_EQ(names(events), (QStringList{u"E1"_s, u"E2"_s, u"E1 copy"_s, u"E4"_s}));
    EXPECT_EQ(dup.message, u"Scenario item duplicated below its source scene."_s);
    // Taken by value, so that resetting its id and name below leaves the list untouched.
    ScenarioEvent copy = events[2];
    EXPECT_EQ(dup.focus_id, copy.id);
    EXPECT_NE(copy.id, e1.id);
    // The span is inclusive at both ends: the copy is a group of one.
    EXPECT_EQ(group_index_span(events, copy.id), std::pair(2, 2));
    // With id and name put back, one comparison covers all remaining fields, the negative prompt
    // included.
    copy.id = e1.id;
    copy.name = e1.name;
    EXPECT_EQ(copy, e1);
    // Only a source can be duplicated; a dependent's id gets the same answer as an unknown one.
    EXPECT_EQ(duplicate_scenario_event(events, e2.id).message, u"Cannot duplicate scenario item: it was not found."_s);

    std::vector<ScenarioEvent> chain{e1, e2};
    // The id names the group, but the new event continues its last member: link, workflow and name
    // come from E2, not E1.
    const EventEdit added = add_previous_last_frame_event(chain, e1.id);
    ASSERT_EQ(chain.size(), 3u);
    // This reference is good only until the next add, which may reallocate the vector; later lines
    // index the list again.
    const ScenarioEvent &continuation = chain[2];
    EXPECT_EQ(added.focus_id, continuation.id);
    EXPECT_EQ(added.message, u"Added previous-last-frame item below the selected scenario item."_s);
    EXPECT_EQ(continuation.name, u"E2 continuation"_s);
    EXPECT_TRUE(continuation.use_previous_last_frame);
    EXPECT_EQ(continuation.source_event_id, e2.id);
    EXPECT_EQ(continuation.workflow_path, e2.workflow_path);
    // With no name to build on, the continuation gets a fixed one.
    chain[2].name.clear();
    add_previous_last_frame_event(chain, e1.id);
    EXPECT_EQ(chain[3].name, u"Scene continuation"_s);
    EXPECT_EQ(add_previous_last_frame_event(chain, e2.id).message,
              u"Cannot add previous-last-frame item: its source item was not found."_s);

    // New image events go after the named group, or at the end.
    std::vector<ScenarioEvent> list{e1, e2, e4};
    const ScenarioEvent shot = new_image_event(u"/pics/shot_01.png"_s, u"/wf/d.json"_s);
    EXPECT_EQ(shot.name, u"shot_01"_s);
    insert_source_event(list, shot, e1.id);
    EXPECT_EQ(names(list), (QStringList{u"E1"_s, u"E2"_s, u"shot_01"_s, u"E4"_s}));
    // Only the last suffix is cut from the file name. E2 is a dependent and names no group, so the
    // event goes to the end instead of below E1's group.
    insert_source_event(list, new_image_event(u"/pics/end.v2.jpg"_s, {}), e2.id);
    EXPECT_EQ(names(list).last(), u"end.v2"_s);
}

TEST(ScenarioEditor, DefaultWorkflowAndEncodeHandOver)
{
    TempInstall install;
    EXPECT_TRUE(default_event_workflow().isEmpty());
    const QString workflow = ResourceLocator().comfyui_workflows_dir() + u"/qrn w22 i2v.json"_s;
    write_file(workflow, "{}");
    // Canonical paths make two spellings of one file equal. Qt returns an empty one for a missing
    // file, so the file is written first.
    EXPECT_EQ(QFileInfo(default_event_workflow()).canonicalFilePath(), QFileInfo(workflow).canonicalFilePath());

    // Only the run's own folder is handed over: not the shared joined folder, not a stale setting.
    SettingsStore store;
    const QString shared = install.path(u"out/joined"_s);
    // The folder really exists, so the empty answer below cannot come from a missing directory.
    QDir().mkpath(shared);
    store.set(keys::encode_merge::SOURCE_FOLDER, u8(shared), false);
    ScenarioRunResult result;
    result.joined_outputs = {shared + u"/a_chain_1_joined.mp4"_s};
    EXPECT_TRUE(encode_handover_folder(result).isEmpty());
    // Naming the run's folder is not enough: the answer stays empty until the folder is on disk.
    result.clips_folder = shared + u"/Run_20250301_143005"_s;
    EXPECT_TRUE(encode_handover_folder(result).isEmpty());
    QDir().mkpath(result.clips_folder);
    EXPECT_EQ(encode_handover_folder(result), result.clips_folder);
}
