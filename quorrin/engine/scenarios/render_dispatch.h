#pragma once

// Spreading a run's renders over its servers. The work comes in units in scenario order: a last-frame
// chain (its events need each other's last frames, so they stay on one server) or an event outside
// chains. Every server is brought up (the first, configured one through the starter app when needed),
// checked against the workflows' needs when there are several, given its progress socket, and then
// pulls the next unit whenever it is free. A server that fails while others remain gives its unit back
// and drops out; the last server's failure ends the run.

#include "quorrin/engine/scenarios/runner_internal.h"

#include <QString>
#include <QStringList>

namespace quorrin::runner {

// Renders every unfinished event of the session on the servers `urls` (the first is the configured
// one). Returns when all are rendered; throws the failure that ended the run.
void render_all(RunSession &s, const QStringList &urls, const QString &starter_app, double startup_timeout_seconds);

} // namespace quorrin::runner
