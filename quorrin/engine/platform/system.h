#pragma once

#include <QString>

namespace quorrin::platform {

constexpr bool is_windows()
{
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// Absolute path of the running program, without needing a Qt application object.
QString executable_path();

} // namespace quorrin::platform

#include <string>
#include <vector>

namespace quorrin::platform {

// The process arguments as UTF-8, program path first. On Windows they are taken from the wide
// command line, since argv there is in the ANSI code page.
std::vector<std::string> utf8_arguments(int argc, char **argv);

} // namespace quorrin::platform
