#pragma once

// What the pipelines of tools that clean up after Stop share: running their steps so that a stopped
// run never reports a file, and taking back the files a stopped run wrote.
//
//     RunRecord record;   // the pipeline's own list of what it writes
//     return run_stoppable(cancel, log_fn, progress_fn,
//                          [&](const LogFn &log, const ProgressFn &progress) { return run_steps(..., record); },
//                          [&](const LogFn &log) { clean_up_after_stop(record, log); });

#include "quorrin/engine/core/jobs.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorrin {

// Runs steps with log and progress callbacks that are never null (missing ones do nothing) and returns
// its result. When cancel is set, also only after the last step, the run ends with MediaError
// "Process cancelled." instead: the user asked for the run's files to go, so the run must not report a
// file that the clean-up removes. Whenever the run ends with an exception while cancel is set,
// clean_up runs first (with the same log), then the exception goes on unchanged.
QString run_stoppable(CancelFlag &cancel, const LogFn &log_fn, const ProgressFn &progress_fn,
                      const std::function<QString(const LogFn &, const ProgressFn &)> &steps,
                      const std::function<void(const LogFn &)> &clean_up);

// Deletes every file of created that exists (a dangling symbolic link too), logging "WARN: could not
// delete {path}" for each that stays; returns how many went.
int remove_created_files(const QStringList &created, const LogFn &log);

} // namespace quorrin
