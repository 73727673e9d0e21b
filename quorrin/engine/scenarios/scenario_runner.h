#pragma once

#include "quorrin/engine/core/json_io.h"

#include <QString>

namespace quorrin {

// Reads a run's "checkpoint.json" and returns it unchanged. Throws Error "Could not load scenario
// checkpoint: <path>" when it cannot be read or parsed, and "Scenario checkpoint is invalid." when it is
// not an object with an "events" array.
ordered_json load_checkpoint(const QString &path);

} // namespace quorrin
