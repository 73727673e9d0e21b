#include "quorrin/engine/platform/detached_process.h"

#include <QProcess>

namespace quorrin::platform {

std::optional<QString> start_detached(const DetachedLaunch &launch)
{
    // There is no console to open here; the child runs in its own session (QProcess::startDetached
    // calls setsid), so it survives the application and its terminal.
    QProcess process;
    process.setProgram(launch.program);
    process.setArguments(launch.arguments);
    process.setWorkingDirectory(launch.working_dir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return process.errorString();
    return std::nullopt;
}

} // namespace quorrin::platform
