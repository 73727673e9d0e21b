#include "launcher_rules.h"

#include <algorithm>

namespace quorrin::launcher {

PixelRect splash_window_rect(int screen_width, int screen_height)
{
    PixelRect r;
    // Truncating floating-point products on purpose: the splash must come out at the same pixel
    // size on every machine with the same screen, so the exact arithmetic is fixed here.
    r.width = static_cast<int>(screen_width * 0.42);
    r.height = static_cast<int>(r.width * 9 * 0.0625);
    r.x = (screen_width - r.width) / 2;
    r.y = (screen_height - r.height) / 2;
    return r;
}

PixelRect cover_rect(int area_width, int area_height, int image_width, int image_height)
{
    if (image_width <= 0 || image_height <= 0)
        return {};
    const double scale =
        std::max(static_cast<double>(area_width) / image_width, static_cast<double>(area_height) / image_height);
    PixelRect r;
    r.width = static_cast<int>(scale * image_width);
    r.height = static_cast<int>(scale * image_height);
    r.x = (area_width - r.width) / 2;
    r.y = (area_height - r.height) / 2;
    return r;
}

std::array<SplashText, 3> splash_texts(int client_height)
{
    const int middle = client_height / 2;
    return {{
        {L"QRN", middle - 54, 34, 700, 0x39ff88},
        {L"Quorrin", middle - 6, 28, 600, 0xffffff},
        {L"Loading, please wait", client_height - 52, 17, 400, 0xe1e8f4},
    }};
}

std::wstring launcher_folder(std::wstring_view executable_path)
{
    const auto cut = executable_path.find_last_of(L"\\/");
    if (cut == std::wstring_view::npos)
        return {};
    return std::wstring(executable_path.substr(0, cut));
}

std::wstring start_directory(std::wstring_view folder)
{
    std::wstring dir(folder);
    if (dir.size() == 2 && dir[1] == L':')
        dir += L'\\';
    return dir;
}

std::wstring quote_argument(std::wstring_view argument)
{
    std::wstring quoted;
    quoted.reserve(argument.size() + 2);
    quoted += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n backslashes + \" read back as n backslashes and a literal quote.
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes not followed by a quote are taken literally by the splitter.
            quoted.append(backslashes, L'\\');
        }
        quoted += c;
        backslashes = 0;
    }
    // The closing quote follows: double the run so that it does not turn into an escaped quote.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring build_command_line(std::wstring_view program_path, const std::vector<std::wstring> &arguments)
{
    // A program path cannot contain '"', so plain quoting is exact for it.
    std::wstring line = L"\"";
    line += program_path;
    line += L'"';
    for (const auto &arg : arguments) {
        line += L' ';
        line += quote_argument(arg);
    }
    return line;
}

} // namespace quorrin::launcher
