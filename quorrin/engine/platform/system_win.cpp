/*
 * Reads the program path and the command line straight from the Win32 API, so that both arrive as
 * UTF-16 and are converted without passing through the ANSI code page.
 */
#include "quorrin/engine/platform/system.h"

#include <windows.h>

#include <vector>

namespace quorrin::platform {

QString executable_path()
{
    // Grow the buffer until the whole path fits: long-path installs exceed MAX_PATH.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return QString::fromWCharArray(buffer.data(), int(n));
        // A result equal to the buffer size means the path was cut off: 260 characters become 520
        // and the call is repeated.
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace quorrin::platform

#include <shellapi.h>

namespace quorrin::platform {

std::vector<std::string> utf8_arguments(int, char **)
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide && i < count; ++i)
        args.push_back(QString::fromWCharArray(wide[i]).toStdString());
    LocalFree(wide);
    return args;
}

void reserve_standard_streams() {}

} // namespace quorrin::platform
