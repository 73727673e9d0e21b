#pragma once

// The joins of a run's last-frame chains: after the renders, each chain with auto-join and two or
// more clips becomes one video, OUTPUT_DIR/scenarios/joined/<run folder name>_<chain id>_joined.mp4,
// through the concat demuxer (stream copy when every clip has the scenario's rate, else a re-encode),
// or with seamless chains through the seam guard's filter graph. The pure pieces (list file, arguments)
// are in scenario_runner.h.

#include "quorrin/engine/scenarios/runner_internal.h"

#include <QStringList>

namespace quorrin::runner {

// Joins the chains of the session's results (in scenario order), appending each joined video to
// joined_outputs and marking its events as represented by it. Moves the bar from 80 to 95 per join.
// Throws the failing step's Error; the list file of a failed join is removed.
void join_chains(RunSession &s, QStringList &joined_outputs);

} // namespace quorrin::runner
