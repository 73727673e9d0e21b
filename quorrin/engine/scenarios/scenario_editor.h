#pragma once

// The logic behind the Scenarios tab, kept out of the widgets so that it can be tested on its own:
// the new document and its size defaults, reading the settings fields into the document, the texts the
// tab shows (preset items, duration, correction hints, the applied-preset message), the saved-scenario
// list, and the event list edits that keep groups of dependent events intact. Pure except where a
// function says it touches the disk; GUI thread or any thread alike.

#include "quorrin/engine/scenarios/scenario_settings.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quorrin {

struct ScenarioRunResult;

inline constexpr int DEFAULT_SCENARIO_WIDTH = 1080;
inline constexpr int DEFAULT_SCENARIO_HEIGHT = 768;
inline constexpr int DEFAULT_SCENARIO_FRAME_COUNT = 121;
// What an empty or unreadable Frames field stands for.
inline constexpr int FALLBACK_SCENARIO_FRAME_COUNT = 101;
inline constexpr auto SCENARIO_DRAFT_FILE_NAME = "_working_draft.json";
// The workflow new image events start with, looked up in the application's workflow folder.
inline constexpr auto DEFAULT_EVENT_WORKFLOW_NAME = "qrn w22 i2v.json";

// The scenarios folder / "_working_draft.json": where an unsaved document is kept between changes.
QString scenario_draft_path();

// A blank document: 1080 x 768, 121 frames at 18 FPS, with the model given.
ScenarioProject default_scenario_project(const QString &model_id);

// Sizes of documents written by older versions: a width of 0 or a 1536 x 1536 size becomes 1080 wide;
// then a height of 0 or a 1080 x 1536 size becomes 768 high; a frame count of 0 becomes 121.
void apply_scenario_size_defaults(ScenarioProject &project);

// The texts and states of the tab's document fields.
struct ScenarioFields {
    QString name;
    QString width;
    QString height;
    QString frames;
    QString fps;
    bool run_encode_after = false;
    bool play_sound_at_end = false;
    QString preset_id; // the preset box's current item; empty for "Custom settings"
};

// A field's decimal whole number (blanks around it allowed), or fallback for anything else and for
// values beyond int.
int field_integer(const QString &text, int fallback);

// Writes the fields into the document: the trimmed name ("Untitled Scenario" when empty), the check
// boxes, width and height (0 when not whole numbers), frames (101), fps (18), and the preset: choosing
// the preset the document already has clears preset_modified, choosing another marks it modified,
// "Custom settings" leaves the flag; preset_id becomes the chosen one in every case.
void sync_project_fields(ScenarioProject &project, const ScenarioFields &fields);

// "<label> · <width>×<height> · <frames>f @ <fps> FPS".
QString preset_item_text(const RecommendedPreset &preset);
// "Duration: <seconds> s" with two decimals, or "Duration: —" when fps is 0 or not a whole number.
QString duration_label_text(const QString &frames, const QString &fps);
// The dimension messages for the width and height field texts and the frame-count message, in that
// order; empty when everything may be used.
QStringList correction_hints(const QString &width, const QString &height, int frame_count);
// 829440 -> "829,440".
QString with_thousands_separators(long long value);
// "Applied <label>: <pixels> pixels, <seconds> seconds. <note>".
QString applied_preset_message(const RecommendedPreset &preset);

struct SavedScenarioEntry {
    QString path;
    QString label; // the scenario's name, or the file name without extension when it does not load

    bool operator==(const SavedScenarioEntry &) const = default;
};

// Every "*.json" file of folder except draft_path, by lower-cased file name. Reads each file.
std::vector<SavedScenarioEntry> saved_scenario_entries(const QString &folder, const QString &draft_path);

// ---- Event list edits. Each leaves the list unchanged when it reports a message without a focus id.

struct EventEdit {
    bool changed = false;
    QString focus_id; // the event to bring into view after the change
    QString message;  // for the status line; empty when there is nothing to say
};

// The application's workflow folder / "qrn w22 i2v.json" when that file exists, else empty.
QString default_event_workflow();
// A source event for the image, named after its file name without extension.
ScenarioEvent new_image_event(const QString &image_path, const QString &workflow_path);

// Inserts the event after the group headed by after_id, or at the end when after_id heads no group.
EventEdit insert_source_event(std::vector<ScenarioEvent> &events, const ScenarioEvent &event,
                              const QString &after_id = {});
// A dependent event continuing the last event of the group headed by source_id.
EventEdit add_previous_last_frame_event(std::vector<ScenarioEvent> &events, const QString &source_id);
// A dependent event alone (the next dependent event is re-pointed to the event above), a source event
// with its group.
EventEdit remove_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id);
// A copy of the group's source event (no dependents) right after the group.
EventEdit duplicate_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id);
// Swaps the event's group with the neighbouring group in direction (-1 up, +1 down).
EventEdit move_scenario_event(std::vector<ScenarioEvent> &events, const QString &event_id, int direction);

// The folder handed to Encode Merge after a run: the run's own clips folder (write_run_clips), never
// a folder shared with other runs. Empty when the run has none or it no longer exists.
QString encode_handover_folder(const ScenarioRunResult &result);

} // namespace quorrin
