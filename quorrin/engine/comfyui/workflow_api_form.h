#pragma once

// Converting a workflow from the form the ComfyUI editor saves ("nodes" and "links" arrays, widget
// values by position) to the form a stock ComfyUI server queues (an object of nodes keyed by id, each
// with "class_type" and named "inputs"), as the editor itself does before it queues a workflow.
//
//     const ordered_json object_info = client.get_json(u"/object_info"_s);
//     const ordered_json prompt = editor_to_api_workflow(editor_document, object_info);
//
// Editor-only nodes disappear (notes, reroutes, primitive nodes, whose values are written into the
// inputs they feed), muted nodes are left out, bypassed nodes pass their input of the matching type on,
// and subgraph instances are replaced by their inner nodes under ids "<instance id>:<inner id>".

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/json_io.h"

namespace quorrin {

// The document breaks the editor form's rules in a way no conversion can guess around: a link row with
// fewer than its six entries or an origin or type of the wrong kind, a link object without its id, type
// or origin, a subgraph that contains itself. The message names the part and what is wrong with it
// ("link 7 is malformed (it has 4 of its 6 entries)."); callers that know the file put "Workflow <file>: "
// before it.
class WorkflowFormatError : public ComfyUIError {
public:
    using ComfyUIError::ComfyUIError;
};

// Node types that exist only in the editor and never reach the server: the editor's own, and the
// frontend-only nodes of the rgthree pack (switches for groups and nodes, labels, bookmarks, its reroute),
// which the editor leaves out of what it queues as well.
inline constexpr const char *EDITOR_ONLY_NODE_TYPES[] = {
    "Note",
    "MarkdownNote",
    "Reroute",
    "PrimitiveNode",
    "Fast Groups Bypasser (rgthree)",
    "Fast Groups Muter (rgthree)",
    "Fast Bypasser (rgthree)",
    "Fast Muter (rgthree)",
    "Label (rgthree)",
    "Bookmark (rgthree)",
    "Reroute (rgthree)",
};

// Editor-only nodes that pass their one input on to what they feed.
inline constexpr const char *REROUTE_NODE_TYPES[] = {"Reroute", "Reroute (rgthree)"};

// rgthree's LoRA loader: its LoRA rows are widgets of the pack's editor script, not of the node's definition.
inline constexpr const char *POWER_LORA_LOADER_TYPE = "Power Lora Loader (rgthree)";

// Node modes of the editor form.
inline constexpr int NODE_MODE_MUTED = 2;
inline constexpr int NODE_MODE_BYPASSED = 4;

// Whether the document is in the editor's saved form: an object with a "nodes" array.
bool is_editor_workflow(const ordered_json &doc);

// The API form of an editor-form document, with the node definitions of the server's GET /object_info.
// Widget values are mapped onto the widget inputs in the definition's input order (required, then
// optional); a linked input becomes [origin id as text, origin slot]; inputs whose source was left out
// are dropped; list values are sent as {"__value__": [...]}. Every node keeps its title in
// "_meta"."title". Widgets a node pack's editor script adds beside the definition's inputs are sent under
// their names where the document or the definition tells them (the object form of widget values, a video
// format's own widgets listed in the chooser's "formats" option, rgthree's LoRA rows); other such values
// holding text or numbers are what a node displays and are left out.
// Throws WorkflowFormatError for a malformed link or subgraph nesting, and ComfyUIError "ComfyUI does
// not know the node type <type> (node <id>)." for a node that would be
// queued but has no definition, and "Node <id> (<type>) has widgets its node pack adds in the editor,
// whose names the workflow does not record; it cannot be converted." for a node whose widget values hold
// settings (objects) no input of its definition takes. The document is only read.
ordered_json editor_to_api_workflow(const ordered_json &editor_doc, const ordered_json &object_info);

} // namespace quorrin
