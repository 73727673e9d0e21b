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

// The process arguments as UTF-8, program path first, decoded the way the platform names files: on
// Windows from the wide command line (argv there is in the ANSI code page), elsewhere with the file
// name encoding (QFile::decodeName), so that a path argument names the file Qt finds under that name.
// Bytes that the encoding cannot read become U+FFFD: the result is always valid UTF-8.
std::vector<std::string> utf8_arguments(int argc, char **argv);

// Makes sure the standard streams (0, 1, 2) are open before anything else opens a file. A stream the
// parent closed is occupied by the null device, opened for reading only where output goes (1 and 2):
// otherwise the next file opened (a log) would take its number and receive what is written to the
// stream, and writing to it now fails as it would have. Does nothing on Windows.
void reserve_standard_streams();

} // namespace quorrin::platform
