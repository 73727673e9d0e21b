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

#include "quorrin/engine/core/json_io.h"

namespace quorrin {

// Node types that exist only in the editor and never reach the server.
inline constexpr const char *EDITOR_ONLY_NODE_TYPES[] = {"Note", "MarkdownNote", "Reroute", "PrimitiveNode"};

// Node modes of the editor form.
inline constexpr int NODE_MODE_MUTED = 2;
inline constexpr int NODE_MODE_BYPASSED = 4;

// Whether the document is in the editor's saved form: an object with a "nodes" array.
bool is_editor_workflow(const ordered_json &doc);

// The API form of an editor-form document, with the node definitions of the server's GET /object_info.
// Widget values are mapped onto the widget inputs in the definition's input order (required, then
// optional); a linked input becomes [origin id as text, origin slot]; inputs whose source was left out
// are dropped; list values are sent as {"__value__": [...]}. Every node keeps its title in
// "_meta"."title". Throws ComfyUIError "ComfyUI does not know the node type <type> (node <id>)." for a
// node that would be queued but has no definition. The document is only read.
ordered_json editor_to_api_workflow(const ordered_json &editor_doc, const ordered_json &object_info);

} // namespace quorrin
