#pragma once

// A run's records in its run folder, as a run writes them: "checkpoint.json" (the scenario, the
// finished events' records; written before the first event and after every finished one), the prompt
// side file RUN_PROMPTS_FILE (the prompt last queued for each event, written before each wait) and
// "metadata.json" (the complete run). Every file is written atomically: a reader sees the old file or
// the whole new one. Reading them back (load_checkpoint, resume_refusal, checkpoint_scenario,
// unfinished_run_checkpoint) is declared in scenario_runner.h.

#include "quorrin/engine/scenarios/runner_internal.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <utility>

namespace quorrin::runner {

// The checkpoint of the session's results so far. Caller holds state_mutex.
void write_checkpoint(const RunSession &s);

// The prompt side file of the session's prompt records. Caller holds state_mutex.
void write_prompt_records(const RunSession &s);

// The prompt side file of a run folder: event id -> (prompt id, server URL). Records without either
// are left out; a missing or unreadable file gives none.
QHash<QString, std::pair<QString, QString>> read_prompt_records(const QString &run_folder);

// Writes the complete run's "metadata.json" (the session's results, already in scenario order) and
// returns its path.
QString write_run_metadata(const RunSession &s, const QStringList &joined_outputs);

} // namespace quorrin::runner
