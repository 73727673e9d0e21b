#pragma once

#include <QtGlobal>

#include <functional>

namespace quorrin {

// Helper threads shared by every caller in the process, for pixel work cut into independent units.
//
//   const int workers = worker_count(qint64(width) * height * 3, bands);
//   run_units(bands, workers, [&](int band, int worker) { /* writes only its own rows */ });
//
// Cut the work so that unit boundaries depend only on the data, never on the thread count, and let
// every unit write only its own output: then the result is the same for any number of threads.

// Upper bound of threads worker_count hands out, for every caller of the pool; 0 (the default) uses
// every core. Results never depend on this number, only the time does (tests and benchmarks set it).
void set_worker_thread_limit(int threads);

// How many threads to use for `units` units of work over `samples` 8-bit samples: 1 for small jobs
// (handing them to other threads costs more than it saves), otherwise up to the number of cores, the
// thread limit, the number of units and 16.
int worker_count(qint64 samples, int units);

// Calls fn(unit, worker) for every unit in [0, units), spread over up to `workers` threads, the
// caller's thread included; worker is 0 for the caller and 1..workers-1 for helpers. Returns when
// every unit is done. Helpers that only get going after the caller ran out of units leave at once,
// so a pool busy with another call never makes this one wait. fn must not throw.
void run_units(int units, int workers, const std::function<void(int, int)> &fn);

} // namespace quorrin
