#pragma once

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/scenarios/scenario_settings.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin {

class SettingsStore;
struct ScenarioProject;
struct ScenarioEvent;

// ComfyUI workflow files for scenario events, in the form the ComfyUI editor saves them (an object
// with a "nodes" array and a "links" array): finding compatible WAN 2.2 image-to-video workflows,
// reading their default prompts and size, and rewriting a loaded copy for one render. Files on disk
// are only ever read.

inline const QStringList WORKFLOW_EXTENSIONS = {QStringLiteral(".json")};

// Folder names never entered during discovery, compared without letter case: ComfyUI's model, input,
// output, temp and cache trees, package and version-control folders.
inline const QStringList WORKFLOW_DISCOVERY_EXCLUDED_DIRS = {
    QStringLiteral("node_modules"), QStringLiteral("__pycache__"), QStringLiteral("temp"),   QStringLiteral("models"),
    QStringLiteral("input"),        QStringLiteral("cache"),       QStringLiteral("output"), QStringLiteral(".git"),
};

inline constexpr std::array<std::string_view, 6> PROMPT_KEYS{"positive_prompt", "negative",        "prompt",
                                                             "positive",        "negative_prompt", "text"};
inline constexpr std::array<std::string_view, 2> WIDTH_KEYS{"width", "w"};
inline constexpr std::array<std::string_view, 2> HEIGHT_KEYS{"height", "h"};

// Node types every compatible workflow has; it also needs one of VIDEO_OUTPUT_NODE_TYPES.
inline constexpr std::array<std::string_view, 4> REQUIRED_NODE_TYPES{"UnetLoaderGGUF", "KSamplerAdvanced",
                                                                     "WanImageToVideo", "LoadImage"};
inline constexpr std::array<std::string_view, 2> VIDEO_OUTPUT_NODE_TYPES{"CreateVideo", "SaveVideo"};
// Texts that must occur somewhere in the document (any letter case): the WAN 2.2 I2V model files and
// the two LoRAs of the high-noise and low-noise passes.
inline constexpr std::array<std::string_view, 3> REQUIRED_MARKERS{"wan2.2-i2v", "light_high_noise", "light_low_noise"};

struct WorkflowInfo {
    QString path;
    QString name; // file name without extension
    QString positive_prompt;
    QString negative_prompt;
    int width = 0; // 0 when not found
    int height = 0;
    // "Positive prompt not found.", "Negative prompt not found.", "Width/height not found.", in that
    // order, for what applies.
    QStringList warnings;

    bool operator==(const WorkflowInfo &) const = default;
};

// Compatible workflows below the folders, in visiting order: folder by folder, each walked top-down
// with its files (sorted without letter case) before its sub-folders. Excluded folder names and links
// to folders are not entered; a file reached twice (through two search folders or links) counts once.
// Missing or unreadable folders yield nothing; this never fails.
std::vector<WorkflowInfo> discover_compatible_workflows(const QStringList &folders);

// The record for a compatible workflow file; nothing for anything unreadable, not strict UTF-8 JSON
// (a leading byte-order mark included) or not compatible.
std::optional<WorkflowInfo> inspect_workflow(const QString &path);

// The compatibility test on a parsed document: the required node types and marker texts.
bool workflow_contains_required_identifiers(const ordered_json &doc);

// Default (positive, negative) prompts, each empty when not found. Only strings held by object members
// are considered, never strings sitting directly in arrays (such as an editor node's widget values).
std::pair<QString, QString> extract_prompts(const ordered_json &doc);

// Default (width, height), each the first valid size (64..8192) found under a width-like or height-like
// member name in document order, 0 when there is none.
std::pair<int, int> extract_dimensions(const ordered_json &doc);

// The folders the Scenarios tab searches, in order and without duplicates (compared by normalised path
// text without letter case): the scenarios/workflow_folders setting, the application's own workflow
// folder when it exists, and below settings/comfyui_root: user/default/workflows, user/workflows,
// workflows, then every existing custom_nodes/*/workflows.
QStringList workflow_folders(const SettingsStore &store);

// ---- Patching a loaded workflow for one render. Each edit changes the document in place and reports
// whether it changed anything (informative only). load_and_patch_workflow applies them in their fixed
// order; they are public as the building blocks of that sequence.

// Removes every node whose type starts with "PlaySound", the links to and from it, and the references
// to those links in the remaining nodes' ports. The application sounds one notification after a whole
// scenario, so per-render sounds are always removed.
bool disable_workflow_queue_sounds(ordered_json &doc);

// Writes the known widget positions of editor nodes: LoadImage image, DPRandomGenerator positive
// prompt, a CLIPTextEncode titled as negative the negative prompt, WanImageToVideo width, height and
// frame count, VideoCombine/CreateVideo frame rate. Empty prompts leave the workflow's own in place.
bool patch_wan22_i2v_frontend_workflow(ordered_json &doc, const QString &image_name, const QString &positive_prompt,
                                       const QString &negative_prompt, int width, int height, int frame_count,
                                       int fps = DEFAULT_FPS);

// The same edits on a workflow in the API form (nodes keyed by id with "class_type" and "inputs"), by class
// and input name: LoadImage image, DPRandomGenerator text (positive prompt), a CLIPTextEncode whose
// "_meta" title contains "negative" text (negative prompt), WanImageToVideo width, height and length,
// CreateVideo fps, VideoCombine frame_rate. A link in one of these inputs is replaced by the value, so
// settings that the editor form keeps behind a primitive or inside a subgraph still reach the render.
bool patch_wan22_i2v_api_workflow(ordered_json &prompt, const QString &image_name, const QString &positive_prompt,
                                  const QString &negative_prompt, int width, int height, int frame_count,
                                  int fps = DEFAULT_FPS);

// Points every save node at prefix, so that the files of one render get names no other render uses: in
// the API form every node input named "filename_prefix"; in the editor form (subgraphs included) the
// prefix widget of the known save nodes (SaveVideo, SaveImage, SaveAnimatedWEBP, SaveAnimatedPNG,
// SaveWEBM: the first value; VHS_VideoCombine: the third, or its named member).
bool patch_output_prefix(ordered_json &doc, const QString &prefix);

// Replaces every non-empty string member whose name contains kind ("positive" or "negative"); nothing
// when text is empty.
bool patch_workflow_value(ordered_json &doc, const QString &kind, const QString &text);

// Replaces every member named kind or ending in "_" + kind ("width", "height") whose value converts to
// an integer.
bool patch_dimension(ordered_json &doc, const QString &kind, int value);

// Replaces every string member named "filename", "image_path" or "image", or whose text ends in an
// image extension, by the uploaded image name.
bool patch_image(ordered_json &doc, const QString &uploaded_image_name);

// Reads the event's workflow file and returns it patched for this render: sounds removed, editor
// widgets, prompts, render size and image written. Throws Error when the file cannot be read or is not
// valid JSON. The file itself is never written.
ordered_json load_and_patch_workflow(const ScenarioProject &project, const ScenarioEvent &event,
                                     const QString &uploaded_image_name);

} // namespace quorrin
