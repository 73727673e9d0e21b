#pragma once

#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/core/file_names.h" // next_available_path, used with the scenario paths
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/scenarios/scenario_settings.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace quorrin {

// The scenario document: an ordered list of image-to-video render events with scenario-wide render
// settings, its JSON file, and the rules that keep groups of dependent events intact.

inline constexpr int SCENARIO_SCHEMA_VERSION = 3;
inline constexpr int DEFAULT_PROJECT_FRAME_COUNT = 121;
inline constexpr auto DEFAULT_SCENARIO_NAME = "Untitled Scenario";

// A fresh event id, "event_" + local time to the microsecond (event_20250301143005123456). Ids issued
// by one process are strictly increasing, so events created in a tight loop never share an id.
QString new_event_id();

struct ScenarioEvent {
    QString id = new_event_id();
    QString name;
    QString image_path; // ignored for dependent events
    bool use_previous_last_frame = false;
    QString source_event_id; // dependent events: id of the event directly above
    QString workflow_path;
    QString positive_prompt; // empty: the workflow's own prompt
    QString negative_prompt;
    int width = 0;  // legacy; used only when the scenario has no valid width
    int height = 0; // legacy; same
    bool auto_join = false;
    QString notes;

    ordered_json to_dict() const;
    // Fields of the wrong JSON type keep their defaults; a missing or empty id gets a fresh one.
    static ScenarioEvent from_dict(const ordered_json &obj);

    bool operator==(const ScenarioEvent &) const = default;
};

struct ScenarioProject {
    QString name = QString::fromLatin1(DEFAULT_SCENARIO_NAME);
    int width = 0; // 0 = not set
    int height = 0;
    int frame_count = DEFAULT_PROJECT_FRAME_COUNT;
    int fps = DEFAULT_FPS;
    QString model_id = QString::fromLatin1(DEFAULT_WAN22_MODEL_ID);
    QString workflow_profile_id;
    QString preset_id;
    bool preset_modified = false;
    QStringList image_folders;
    QStringList selected_source_images;
    std::vector<ScenarioEvent> events;
    bool run_encode_after = false;
    bool play_sound_at_end = false;
    QString current_path; // empty for an unsaved document
    ordered_json metadata = ordered_json::object();

    // The file object: the sixteen fields, then "schema_version" and "saved_at" (local time to the
    // second, without zone).
    ordered_json to_dict(const QDateTime &saved_at = QDateTime::currentDateTime()) const;
    // Tolerant: every key may be missing or broken and falls back to its default on its own. An event
    // without an id gets "event_<position>" (1-based; "_2", "_3", ... added when another event has that
    // id), so the same document always reads with the same ids.
    static ScenarioProject from_dict(const ordered_json &obj);

    bool operator==(const ScenarioProject &) const = default;
};

struct ChainInfo {
    QString chain_id;
    QStringList event_ids;
    bool auto_join = true;

    bool operator==(const ChainInfo &) const = default;
};

// Writes the project to target, else to its current_path, else to a free default path in the
// scenarios folder, and returns the path written. The file is replaced in one step (temporary file
// in the same folder, then rename), so an interrupted save leaves the previous file intact; where the
// system refuses the rename, the file is rewritten in place instead. current_path becomes the target
// once the file is written. Throws Error on file-system failures.
QString save_scenario(ScenarioProject &project, const QString &target = {});

// Reads a scenario file. Throws Error when the file is missing, unreadable or not valid JSON, and
// "Scenario file must contain a JSON object." for any other top level. current_path becomes path.
ScenarioProject load_scenario(const QString &path);

// A free file name in the scenarios folder derived from the scenario name.
QString default_scenario_path(const QString &scenario_name);
// The file name stem the default path is built from ("scenario" when nothing usable is left).
QString scenario_file_stem(const QString &scenario_name);

// Image files directly inside the folders (folders in the given order, files by lower-cased name),
// each file once even when reached through several folders or links.
QStringList list_scenario_images(const QStringList &folders);

// Position of the first event with that id, or -1.
int event_index(const std::vector<ScenarioEvent> &events, const QString &event_id);

// (first, last) positions of the group headed by the event: the event and the dependent events
// directly below it. Nothing when the event is missing or is itself dependent.
std::optional<std::pair<int, int>> group_index_span(const std::vector<ScenarioEvent> &events, const QString &event_id);

// Messages for dependent events that are first or not directly below their source, in event order.
QStringList validate_event_structure(const std::vector<ScenarioEvent> &events);

// Every run of an event followed by dependent events, as chain_1, chain_2, ...
std::vector<ChainInfo> detect_last_frame_chains(const std::vector<ScenarioEvent> &events);

// Per axis: the project's value when it is a valid dimension, else the event's, else 0.
std::pair<int, int> resolve_render_dimensions(const ScenarioProject &project, const ScenarioEvent &event);

// Messages that block a run: width, height, frame count, fps. Never changes the project.
QStringList scenario_setting_errors(const ScenarioProject &project);

// ---- Value conversions used when reading documents.

// How scenario files' numbers are read (files people edit by hand): a JSON integer as is, a fraction
// truncated toward zero, a text holding an optionally signed decimal integer (surrounding white space
// allowed), true/false as 1/0, values beyond long long's range held at its ends.
inline constexpr NumberTolerance SCENARIO_NUMBERS{
    .text = true, .booleans = true, .fractions = NumberTolerance::Fractions::Truncate, .saturate = true};

// json_whole_number under SCENARIO_NUMBERS; nothing for anything else.
std::optional<long long> json_to_integer(const ordered_json &value);
// The converted integer when it lies in 64..8192, else 0.
int json_to_dimension(const ordered_json &value);
// False for false, null, 0, empty text and empty containers; true for everything else.
bool json_truth(const ordered_json &value);

namespace detail {
// Reads and parses a JSON file, throwing Error with a message naming what the file is ("Scenario file",
// "Workflow file") and why it could not be used (missing, unreadable, invalid JSON with the position).
ordered_json read_json_document(const QString &path, const QString &what);
} // namespace detail

} // namespace quorrin
