#pragma once

// Rendering one event on one server: its input image (hand_over.h), the upload, the patched workflow
// queued (converted to the API form when the server refuses the editor form), the prompt recorded in
// the run folder before the wait, the wait on the history (withdrawn on a stop request), and the
// event's result recorded in the checkpoint. A prompt queued before the run stopped is looked up on its
// server first and taken over when the server has it.

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/scenarios/live_progress.h"
#include "quorrin/engine/scenarios/runner_internal.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

namespace quorrin::runner {

// One server of a run: its client, its node definitions (fetched once when needed) and its progress
// socket (open once the server is ready).
struct ServerSlot {
    QString url;
    ComfyUIClient client;
    std::optional<ordered_json> object_info;
    std::shared_ptr<LiveEvent> live = std::make_shared<LiveEvent>();
    std::unique_ptr<ComfyUIProgressListener> listener;
};

// Renders event `index` (0-based) on the slot's server and records its result. A dependent event needs
// the result of the event above it in the session. Throws the failing step's Error.
void render_event(RunSession &s, ServerSlot &slot, size_t index);

} // namespace quorrin::runner
