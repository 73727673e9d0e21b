#include "quorrin/engine/platform/detached_process.h"

#include <QProcess>

#include <windows.h>

namespace quorrin::platform {

std::optional<QString> start_detached(const DetachedLaunch &launch)
{
    QProcess process;
    process.setProgram(launch.program);
    if (!launch.native_arguments.isEmpty())
        process.setNativeArguments(launch.native_arguments);
    else
        process.setArguments(launch.arguments);
    process.setWorkingDirectory(launch.working_dir);
    const bool new_console = launch.new_console;
    // A GUI process has no console; without CREATE_NEW_CONSOLE a console program would either get none
    // (Qt passes CREATE_NO_WINDOW) or share ours. The starter gets a window of its own for its output.
    process.setCreateProcessArgumentsModifier([new_console](QProcess::CreateProcessArguments *args) {
        if (new_console) {
            args->flags &= ~DWORD(CREATE_NO_WINDOW | DETACHED_PROCESS);
            args->flags |= CREATE_NEW_CONSOLE;
        }
    });
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return process.errorString();
    return std::nullopt;
}

} // namespace quorrin::platform
