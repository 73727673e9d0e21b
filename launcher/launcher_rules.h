#pragma once

// Fixed names, layout arithmetic and command-line building of the Windows launcher.
//
// This unit deliberately includes no Windows header: it is compiled into the launcher by the
// mingw-w64 cross build and into the native unit tests, so every rule that is plain arithmetic or
// string work can be tested on any machine.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::launcher {

// Paths below the launcher folder (the folder of the launcher's own executable).
inline constexpr std::wstring_view APP_RELATIVE_PATH = L"\\QRN resources\\Quorrin-App.exe";
inline constexpr std::wstring_view SPLASH_RELATIVE_PATH = L"\\QRN resources\\assets\\splash\\qrn-launcher-splash.png";

inline constexpr std::wstring_view WINDOW_CLASS_NAME = L"QuorrinLauncher";
inline constexpr std::wstring_view WINDOW_TITLE = L"Quorrin";
// Manual-reset, initially not signalled; the application sets it once its main window is shown.
inline constexpr std::wstring_view READY_EVENT_NAME = L"Local\\QuorrinReady";
inline constexpr std::wstring_view ENV_APP_ROOT = L"QRN_APP_ROOT";
inline constexpr std::wstring_view ENV_LAUNCHED_BY = L"QRN_LAUNCHED_BY";
inline constexpr std::wstring_view LAUNCHED_BY_VALUE = L"1";
inline constexpr std::uint32_t WAIT_LIMIT_MS = 120'000;

inline constexpr std::wstring_view MISSING_FILES_TEXT =
    L"Quorrin application files are missing. Reinstall the application.";
inline constexpr std::wstring_view START_FAILED_TEXT =
    L"Quorrin could not finish starting. See QRN resources\\logs\\latest-bootstrap.log for details.";

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelRect &, const PixelRect &) = default;
};

// Splash window on a screen of the given size: 42 % of the screen width, 16:9, centred.
// 1920 x 1080 gives 806 x 453 at (557, 313).
PixelRect splash_window_rect(int screen_width, int screen_height);

// Rectangle that scales an image uniformly so that it covers the whole area, centred so that the
// overflow is cut off evenly on both sides. Returns an empty rectangle for an empty image.
PixelRect cover_rect(int area_width, int area_height, int image_width, int image_height);

struct SplashText {
    std::wstring_view text;
    int band_top = 0;    // the text is centred vertically in [band_top, band_top + band_height())
    int font_height = 0; // cell height in pixels
    int weight = 400;
    std::uint32_t rgb = 0; // 0xRRGGBB
    int band_height() const { return font_height + 18; }
};

// The three lines of the splash for a client area of the given height, top to bottom.
std::array<SplashText, 3> splash_texts(int client_height);

inline constexpr std::uint32_t SPLASH_BACKGROUND_RGB = 0x03050a;
inline constexpr int SPLASH_SHADE_ALPHA = 105; // black drawn over the image, of 255

// Folder of an executable path: everything before the last '\' or '/', or empty without any
// separator.
std::wstring launcher_folder(std::wstring_view executable_path);

// Folder to start the application in. A bare drive ("E:") names the drive's current folder
// rather than its root, so it gets its separator back.
std::wstring start_directory(std::wstring_view launcher_folder);

// One argument in double quotes such that the standard Windows splitting (CommandLineToArgvW and
// the C runtime) yields exactly the original text: backslashes are literal except in front of a
// double quote, where they are doubled and the quote itself is escaped; trailing backslashes are
// doubled so that they do not escape the closing quote. Arguments without '"' and without a
// trailing '\' come out as the plain text in quotes.
std::wstring quote_argument(std::wstring_view argument);

// The program path in double quotes, then one blank and the quoted form of every argument.
std::wstring build_command_line(std::wstring_view program_path, const std::vector<std::wstring> &arguments);

} // namespace quorrin::launcher
