#include "quorrin/engine/platform/process.h"

#include <windows.h>

namespace quorrin::platform {

void prepare_child_process(QProcess &process)
{
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *args) { args->flags |= CREATE_NO_WINDOW; });
}

int crash_exit_code(const QProcess &process)
{
    // Windows has no signals: a crashed or killed child still has an exit code (an NTSTATUS such as
    // 0xC0000005, or 1 after TerminateProcess); keep it so the log names what happened.
    const int code = process.exitCode();
    return code != 0 ? code : -1;
}

} // namespace quorrin::platform
