/*
 * Does the scenario editor's work on plain data: it turns typed text into project values, builds
 * the texts to show, lists saved scenarios and edits the event list. Typed numbers go through
 * field_integer, so each caller chooses what unreadable input becomes. The event list is flat, but
 * a source event and the previous-last-frame events below it form a group, and the edits insert,
 * remove and move with those groups in mind. Each edit changes the vector in place and reports
 * through EventEdit whether it changed, what to focus and what to say. Nothing is kept between
 * calls.
 */
#include "quorrin/engine/scenarios/scenario_editor.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace quorrin {

QString scenario_draft_path()
{
    return paths().scenarios_dir + u'/' + QString::fromLatin1(SCENARIO_DRAFT_FILE_NAME);
}

ScenarioProject default_scenario_project(const QString &model_id)
{
    ScenarioProject project;
    project.width = DEFAULT_SCENARIO_WIDTH;
    project.height = DEFAULT_SCENARIO_HEIGHT;
    project.frame_count = DEFAULT_SCENARIO_FRAME_COUNT;
    project.fps = DEFAULT_FPS;
    project.model_id = model_id;
    return project;
}

// Replaces unset sizes (0) and the pair 1536×1536 with the defaults. Other values stay: 1536×0
// keeps its width and gets the default height.
void apply_scenario_size_defaults(ScenarioProject &project)
{
    if (project.width == 0 || (project.width == 1536 && project.height == 1536))
        project.width = DEFAULT_SCENARIO_WIDTH;
    // Relies on the width having been handled first: by now a 1536×1536 project has the default
    // width, so that width with a height of 1536 is how the pair is recognised. Swapping the two
    // steps would break this.
    if (project.height == 0 || (project.width == DEFAULT_SCENARIO_WIDTH && project.height == 1536))
        project.height = DEFAULT_SCENARIO_HEIGHT;
    if (project.frame_count == 0)
        project.frame_count = DEFAULT_SCENARIO_FRAME_COUNT;
}

// Text that is no integer, or one outside the range of int, gives the fallback instead of a
// cut-off value: 3000000000 exceeds 2147483647, so the fallback is returned.
int field_integer(const QString &text, int fallback)
{
    const std::optional<long long> value = to_int(text);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(*value);
}

void sync_project_fields(ScenarioProject &project, const ScenarioFields &fields)
{
    const QString name = fields.name.trimmed();
    project.name = name.isEmpty() ? QString::fromLatin1(DEFAULT_SCENARIO_NAME) : name;
    project.run_encode_after = fields.run_encode_after;
    project.play_sound_at_end = fields.play_sound_at_end;
    // Unreadable width or height becomes 0, the value apply_scenario_size_defaults treats as
    // unset; frames and FPS get a usable number at once.
    project.width = field_integer(fields.width, 0);
    project.height = field_integer(fields.height, 0);
    project.frame_count = field_integer(fields.frames, FALLBACK_SCENARIO_FRAME_COUNT);
    project.fps = field_integer(fields.fps, DEFAULT_FPS);
    // Picking the document's own preset again means its values are the preset's; any other named
    // preset marks the document as changed from it. "Custom settings" says nothing about the values.
    if (!project.preset_id.isEmpty() && project.preset_id == fields.preset_id)
        project.preset_modified = false;
    else if (!fields.preset_id.isEmpty())
        project.preset_modified = true;
    // Has to come after the tests above, which compare the new choice with the id the project held
    // before.
    project.preset_id = fields.preset_id;
}

// Gives, for example, "Fast · 640×360 · 49f @ 24 FPS".
QString preset_item_text(const RecommendedPreset &preset)
{
    return u"%1 \u00b7 %2\u00d7%3 \u00b7 %4f @ %5 FPS"_s.arg(preset.label)
        .arg(preset.width)
        .arg(preset.height)
        .arg(preset.frame_count)
        .arg(preset.fps);
}

QString duration_label_text(const QString &frames, const QString &fps)
{
    // Unreadable text and a typed 0 both end up as 0 here and show a dash, which keeps a zero rate
    // out of duration_seconds.
    const int fps_value = field_integer(fps, 0);
    if (fps_value == 0)
        return u"Duration: \u2014"_s;
    return u"Duration: %1 s"_s.arg(duration_seconds(field_integer(frames, 0), fps_value), 0, 'f', 2);
}

// Collects the messages in the order width, height, frame count; an empty list means no correction
// is suggested. Unreadable width or height text is checked as 0.
QStringList correction_hints(const QString &width, const QString &height, int frame_count)
{
    QStringList hints;
    for (const QString &text : {width, height}) {
        if (const std::optional<SettingCorrection> c = validate_dimension(field_integer(text, 0)))
            hints << c->message;
    }
    if (const std::optional<SettingCorrection> c = validate_wan_frame_count(frame_count))
        hints << c->message;
    return hints;
}

QString with_thousands_separators(long long value)
{
    // The sign is taken off first, or it would count as a digit and -123456 would become
    // "-,123,456".
    QString digits = QString::number(value < 0 ? -value : value);
    // Works from the right, so an inserted comma does not shift the positions still to come:
    // 1234567 has 7 digits, gets a comma at 4 and then at 1, giving 1,234,567. The test i > 0
    // keeps a comma from the front of 123.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u',');
    return value < 0 ? u'-' + digits : digits;
}

QString applied_preset_message(const RecommendedPreset &preset)
{
    const QString message = u"Applied %1: %2 pixels, %3 seconds. %4"_s.arg(preset.label)
                                .arg(with_thousands_separators(preset.pixel_count()))
                                .arg(preset.duration_seconds(), 0, 'f', 2)
                                .arg(preset.note);
    // A preset without a note would otherwise leave the space after "seconds." at the end.
    return message.trimmed();
}

// Lists the folder's scenarios sorted by file name without regard to case. The label shown is the
// name stored inside the file, so labels may appear out of order or twice; the path tells entries
// apart.
std::vector<SavedScenarioEntry> saved_scenario_entries(const QString &folder, const QString &draft_path)
{
    QFileInfoList files = QDir(folder).entryInfoList({u"*.json"_s}, QDir::Files);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.fileName().toLower() < b.fileName().toLower(); });
    // Both sides are compared as absolute paths, so a draft path given relative to the working
    // directory is still recognised and left out.
    const QString draft = QFileInfo(draft_path).absoluteFilePath();
    std::vector<SavedScenarioEntry> entries;
    for (const QFileInfo &file : files) {
        if (file.absoluteFilePath() == draft)
            continue;
        QString label;
        try {
            label = load_scenario(file.absoluteFilePath()).name;
        } catch (const Error &) {
            // A broken file is still listed (so it can be deleted), under its file name.
            label = file.completeBaseName();
        }
        entries.push_back({file.absoluteFilePath(), label});
    }
    return entries;
}

// Returns an empty string when the workflow file is not there, so a caller does not get a path to
// nothing.
QString default_event_workflow()
{
    const QString path =
        ResourceLocator().comfyui_workflows_dir() + u'/' + QString::fromLatin1(DEFAULT_EVENT_WORKFLOW_NAME);
    return QFileInfo(path).isFile() ? path : QString();
}

ScenarioEvent new_image_event(const QString &image_path, const QString &workflow_path)
{
    ScenarioEvent event;
    // Only the last suffix is dropped: "shot.v2.png" gives the name "shot.v2".
    event.name = QFileInfo(image_path).completeBaseName();
    event.image_path = image_path;
    event.workflow_path = workflow_path;
    return event;
}

namespace {

// The index may equal the size, which gives end(): inserting there appends, and it also serves as
// the end of an erased range.
auto at(std::vector<ScenarioEvent> &events, int index)
{
    return events.begin() + index;
}

QString name_or_scene(const ScenarioEvent &event)
{
    return event.name.isEmpty() ? u"Scene"_s : event.name;
}

} // namespace

// Inserts below the whole group of after_id, so the new scene does not come between a source and
// its dependents: for a group at indexes 1 to 2 the position is 3. An empty or unknown after_id
// appends.
EventEdit insert_source_event(std::vector<ScenarioEvent> &events, const ScenarioEvent &event, const QString &after_id)
{
    const auto span = after_id.isEmpty() ? std::nullopt : group_index_span(events, after_id);
    const int position = span ? span->second + 1 : static_cast<int>(events.size());
    events.insert(at(events, position), event);
    return {.changed = true, .focus_id = event.id, .message = {}};
}

// Extends the chain at its end, whichever of its events the span was found by: with a span of 0 to
// 2 the new event takes its source from index 2 and goes to index 3. Workflow and prompts are
// copied from that last event as a starting point.
EventEdit add_previous_last_frame_event(std::vector<ScenarioEvent> &events, const QString &source_id)
{
    const auto span = group_index_span(events, source_id);
    if (!span)
        return {.message = u"Cannot add previous-last-frame item: its source item was not found."_s};
    const ScenarioEvent &last = events[span->second];
    ScenarioEvent dependent;
    dependent.name = name_or_scene(last) + u" continuation"_s;
    dependent.use_previous_last_frame = true;
    dependent.source_event_id = last.id;
    dependent.workflow_path = last.workflow_path;
    dependent.positive_prompt = last.positive_prompt;
    dependent.negative_prompt = last.negative_prompt;
    // Taken before the move below, which may empty the event. The reference last must not be used
    // after the insert either, since a growing vector moves its elements.
    const QString id = dependent.id;
    events.insert(at(events, span->second + 1), std::move(dependent));
    return {.changed = true,
            .focus_id = id,
            .message = u"Added previous-last-frame item below the selected scenario item."_s};
}

// Removing a dependent event takes out that one event and closes the chain; removing a source
// event takes its whole group, because the dependents would have nothing to continue from.
EventEdit remove_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id)
{
    const int index = event_index(events, event_id);
    if (index < 0)
        return {.message = u"Cannot remove scenario item: it was not found."_s};
    if (events[index].use_previous_last_frame) {
        events.erase(at(events, index));
        // The chain continues from whatever is now directly above the next dependent event.
        if (index > 0 && index < static_cast<int>(events.size()) && events[index].use_previous_last_frame)
            events[index].source_event_id = events[index - 1].id;
    } else {
        const auto span = group_index_span(events, event_id);
        events.erase(at(events, span->first), at(events, span->second + 1));
    }
    return {.changed = true};
}

// Copies the first event of the group without its dependents and puts the copy below the group, so
// the existing chain stays with its original source.
EventEdit duplicate_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id)
{
    const auto span = group_index_span(events, event_id);
    if (!span)
        return {.message = u"Cannot duplicate scenario item: it was not found."_s};
    ScenarioEvent copy = events[span->first];
    // The copy needs an id of its own, since the edits here find events by id.
    copy.id = new_event_id();
    copy.name = name_or_scene(copy) + u" copy"_s;
    copy.source_event_id.clear();
    const QString id = copy.id;
    events.insert(at(events, span->second + 1), std::move(copy));
    return {.changed = true, .focus_id = id, .message = u"Scenario item duplicated below its source scene."_s};
}

// Moves a group one place past its neighbour, dependents included: a negative direction goes up,
// any other goes down. With groups A, A2 and B, moving B up has moved 1 and target 0 and gives B,
// A, A2.
EventEdit move_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id, int direction)
{
    if (!group_index_span(events, event_id))
        return {.message = u"Cannot move a locked previous-last-frame item."_s};
    // The first event has to open a group; otherwise groups.back() below would be called on an
    // empty vector.
    if (events.empty() || events.front().use_previous_last_frame)
        return {};
    std::vector<std::vector<ScenarioEvent>> groups;
    int moved = -1;
    for (ScenarioEvent &event : events) {
        if (!event.use_previous_last_frame)
            groups.emplace_back();
        // The id has to be read before the event is moved into its group.
        if (event.id == event_id && moved < 0)
            moved = static_cast<int>(groups.size()) - 1;
        groups.back().push_back(std::move(event));
    }
    const int target = moved + (direction < 0 ? -1 : 1);
    if (target >= 0 && target < static_cast<int>(groups.size()))
        std::swap(groups[moved], groups[target]);
    // The events were moved out above, so the list is rebuilt even when the target is out of
    // range; returning before this would leave emptied events behind.
    events.clear();
    for (auto &group : groups)
        for (ScenarioEvent &event : group)
            events.push_back(std::move(event));
    if (target < 0 || target >= static_cast<int>(groups.size()))
        return {.message = u"Cannot move this scenario item further in that direction."_s};
    return {.changed = true, .focus_id = event_id, .message = u"Scenario item order updated."_s};
}

// The folder is checked on disk at the time of the call, so one deleted since the run gives an
// empty string, as does a result without a folder.
QString encode_handover_folder(const ScenarioRunResult &result)
{
    const QString &folder = result.clips_folder;
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

} // namespace quorrin
