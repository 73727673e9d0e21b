#include "quorrin/engine/platform/system.h"

#include <QFileInfo>

namespace quorrin::platform {

QString executable_path()
{
    // /proc/self/exe names the real binary even when started through a link or a relative path.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

} // namespace quorrin::platform

namespace quorrin::platform {

std::vector<std::string> utf8_arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace quorrin::platform
