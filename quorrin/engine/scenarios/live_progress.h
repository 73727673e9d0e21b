#pragma once

// A run's view of each server's progress socket: the event the server renders, its node, sampler
// steps and previews, turned into RenderProgress updates (percent of the run, time elapsed and left)
// for the run's callbacks. Completion never comes from here (the history says when an event is done),
// so a server without a usable socket renders the same.

#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/scenarios/runner_internal.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace quorrin::runner {

// The event a server renders, as its progress socket shows it. Written by the socket's thread and the
// server's worker, under `mutex`.
struct LiveEvent {
    std::mutex mutex;
    int number = 0; // 1-based; 0 while the server renders nothing
    std::chrono::steady_clock::time_point started;
    PromptProgress prompt; // the prompt in flight; its id is empty until the server has named it
    // Messages of prompts not yet named: the server may start a prompt before its answer to POST /prompt
    // arrives.
    std::deque<ComfyUIEvent> early;
};

// A message of a server's progress socket (on the socket's thread). The report is made under the
// event's lock, so none can follow the end of the event's wait (and overwrite what the run says next).
void on_socket_event(const RunSession &s, LiveEvent &live, const ComfyUIEvent &event);

// The server has named the prompt of the event: messages that came before are taken now.
void follow_prompt(const RunSession &s, LiveEvent &live, const QString &prompt_id, const ordered_json &prompt);

// The server starts on event `number` (1-based) / renders nothing any more.
void start_live_event(LiveEvent &live, int number);
void end_live_event(LiveEvent &live);

} // namespace quorrin::runner
