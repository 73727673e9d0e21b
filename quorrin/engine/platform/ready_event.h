#pragma once

#include <QString>

namespace quorrin::platform {

// Creates or opens the session-local manual-reset event `name` (initially not signalled), sets it and
// closes the handle. Returns whether it was set. On systems without named events (everything but
// Windows, where no launcher exists) this does nothing and returns false.
bool set_named_event(const QString &name);

} // namespace quorrin::platform
