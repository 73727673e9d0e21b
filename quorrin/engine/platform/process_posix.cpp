#include "quorrin/engine/platform/process.h"

namespace quorrin::platform {

void prepare_child_process(QProcess &) {}

int crash_exit_code(const QProcess &process)
{
    // QProcess reports the terminating signal's number as the exit code of a crashed child.
    const int signal_number = process.exitCode();
    return signal_number > 0 ? -signal_number : -1;
}

} // namespace quorrin::platform
