#include "quorrin/engine/platform/system.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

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
    std::vector<std::string> args;
    args.reserve(size_t(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i)
        args.push_back(QFile::decodeName(argv[i]).toStdString());
    return args;
}

void reserve_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // open() returns the lowest free number, which is fd: the lower ones are open by now.
        const int opened = open("/dev/null", O_RDONLY);
        if (opened != -1 && opened != fd)
            close(opened);
    }
}

} // namespace quorrin::platform
