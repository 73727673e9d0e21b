#pragma once

// The ComfyUI servers a scenario run may use, and what a server must offer before it is given work.
//
// A run renders on every configured server at once: the first is comfyui_api_url (the server the
// starter app brings up), the others come from comfyui_extra_api_urls. Before a server takes work the
// runner checks it against what the scenario's workflows need (their node types in GET /object_info,
// their model files in GET /models/<folder> where the server offers that listing), so a machine without
// a node pack or a model is skipped with its reason instead of failing every event it takes.
//
// Rendered clips are never copied: they are read where the server wrote them, below the run's ComfyUI
// output root. Every server must therefore write below that folder (run on this machine, or write to a
// shared folder mounted there).

#include "quorrin/engine/core/json_io.h"

#include <QString>
#include <QStringList>

#include <set>
#include <string>

namespace quorrin {

class SettingsStore;

// The servers of a run, in order: comfyui_api_url (the default URL when empty), then the entries of
// comfyui_extra_api_urls that are non-empty texts. Trailing "/" and surrounding blanks are removed and a
// URL listed twice is used once.
QStringList comfyui_server_urls(const SettingsStore &store);

// What a set of workflows needs from a server: the node types that reach it, and the model files named
// in node values (texts ending in a model file extension, with "/" as separator).
struct WorkflowNeeds {
    std::set<std::string> node_types;
    std::set<std::string> model_files;

    void add(const ordered_json &workflow);
};

// Extensions of values that name model files, compared in lower case.
inline constexpr const char *MODEL_FILE_EXTENSIONS[] = {".safetensors", ".gguf", ".ckpt", ".pt",
                                                        ".pth",         ".bin",  ".sft"};

// Why a server cannot render the workflows, or an empty text when it can. object_info is its GET
// /object_info; model_files is every file its GET /models/<folder> listings name ("/" as separator), or
// null when the server offers no such listing (models are then not checked). At most a few missing items
// are named.
QString server_unfit_reason(const WorkflowNeeds &needs, const ordered_json &object_info,
                            const std::set<std::string> *model_files);

// What the server says about a prompt queued before the run stopped.
enum class PromptState {
    Finished, // its history entry is there and shows no error
    Failed,   // its history entry shows an error
    Pending,  // still queued or running
    Unknown,  // the server does not know it (restarted, or its history was cleared)
};

// From the answers of GET /history/<id> and GET /queue (queue items are arrays whose second element is
// the prompt id).
PromptState prompt_state(const QString &prompt_id, const ordered_json &history_answer,
                         const ordered_json &queue_answer);

} // namespace quorrin
