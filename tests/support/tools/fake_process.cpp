// A stand-in child process for the media runner's tests. What it does is read from the environment
// variable QRN_FAKE_PROCESS: steps separated by ';', run in order. Text arguments understand the
// escapes \r \n \t \\ and \xHH.
//
//   out:TEXT          write TEXT to standard output
//   err:TEXT          write TEXT to standard error
//   frames:N[:MS]     N ffmpeg status lines "frame=  k fps=..." on standard error, each ended by a
//                     bare CR, MS milliseconds apart (default 0)
//   flood:BYTES       BYTES bytes of LF-ended lines to each of standard output and standard error,
//                     alternating in small chunks (more than a pipe holds, to catch stalls)
//   sleep:MS          pause
//   hang              pause for good, writing nothing
//   ignore-term       ignore the terminate request (SIGTERM) from now on
//   args:FILE         write every argument after the program name to FILE, one per line
//   count:FILE        append the last argument (the file a probe was asked about) as one line to
//                     FILE, so that FILE tells how often and in which order the program was run
//   pid:FILE          write the process id to FILE
//   copy:SRC          copy the file SRC to the last argument (as ffmpeg writes its output file)
//   abort             end abnormally (SIGABRT)
//   exit:CODE         end now with CODE
// Without further steps the program ends with exit code 0.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

void write(std::FILE *stream, const std::string &bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

long long current_pid()
{
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

void pause_ms(long long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const char *script = std::getenv("QRN_FAKE_PROCESS");
    if (!script)
        return 0;
    for (const std::string &step : split(script, ';')) {
        const std::size_t colon = step.find(':');
        const std::string name = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? std::string() : step.substr(colon + 1);
        if (name == "out") {
            write(stdout, unescape(arg));
        } else if (name == "err") {
            write(stderr, unescape(arg));
        } else if (name == "frames") {
            const auto parts = split(arg, ':');
            const long long count = std::stoll(parts[0]);
            const long long delay = parts.size() > 1 ? std::stoll(parts[1]) : 0;
            for (long long k = 1; k <= count; ++k) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "frame=%5lld fps= 24 q=28.0 size=     256kB time=00:00:01.00 bitrate= 100.0kbits/s "
                              "speed=1.0x    \r",
                              k);
                write(stderr, line);
                if (delay > 0)
                    pause_ms(delay);
            }
        } else if (name == "flood") {
            const long long total = std::stoll(arg);
            const std::string chunk = std::string(1023, 'x') + '\n';
            for (long long done = 0; done < total; done += static_cast<long long>(chunk.size())) {
                write(stdout, chunk);
                write(stderr, chunk);
            }
        } else if (name == "sleep") {
            pause_ms(std::stoll(arg));
        } else if (name == "hang") {
            for (;;)
                pause_ms(1000);
        } else if (name == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (name == "args") {
            std::ofstream file(arg, std::ios::binary);
            for (int i = 1; i < argc; ++i)
                file << argv[i] << '\n';
        } else if (name == "count") {
            // One write of the whole line: runs side by side append whole lines.
            const std::string line = std::string(argc > 1 ? argv[argc - 1] : "") + '\n';
            std::ofstream(arg, std::ios::binary | std::ios::app) << line;
        } else if (name == "pid") {
            std::ofstream(arg, std::ios::binary) << current_pid();
        } else if (name == "copy") {
            if (argc < 2)
                return 3;
            std::ifstream in(arg, std::ios::binary);
            std::ofstream out(argv[argc - 1], std::ios::binary);
            out << in.rdbuf();
        } else if (name == "abort") {
            std::abort();
        } else if (name == "exit") {
            return std::stoi(arg);
        } else {
            write(stderr, "fake_process: unknown step " + name + "\n");
            return 99;
        }
    }
    return 0;
}
