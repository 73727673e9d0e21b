// The native start-up program: shows a splash window at once, starts the application from
// "QRN resources" and closes as soon as the application reports (through a named event) that its
// main window is up. It links only system libraries and shares no code with the application.

#include <windows.h>

#include <objidl.h>
#include <shellapi.h>

// GDI+ needs the COM declarations above.
#include <gdiplus.h>

#include <string>
#include <vector>

#include "launcher_rules.h"

namespace {

using namespace quorrin::launcher;

constexpr UINT WM_QRN_READY = WM_APP + 1;
constexpr UINT WM_QRN_FAILED = WM_APP + 2; // wParam: system error code or wait result (not shown)

// What the wait thread needs. Allocated once and intentionally never freed: the thread may still
// be running when the main thread leaves, and the process ends right after.
struct WaitRecord {
    HWND window;
    HANDLE ready_event;
    HANDLE process;
};

#ifdef QRN_LAUNCHER_WAIT_LIMIT_MS
// Test builds shorten the wait so that the time-out path runs in seconds.
constexpr DWORD WAIT_LIMIT = QRN_LAUNCHER_WAIT_LIMIT_MS;
#else
constexpr DWORD WAIT_LIMIT = WAIT_LIMIT_MS;
#endif

// Read by the paint handler on the main thread only.
Gdiplus::Image *g_splash_image = nullptr;

std::wstring own_executable_path()
{
    // GetModuleFileNameW truncates silently when the buffer is too small, so grow until the
    // returned length leaves room to spare.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The launcher's own arguments without the program name; empty when the command line cannot be
// split.
std::vector<std::wstring> own_arguments()
{
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return args;
    for (int i = 1; i < count; ++i)
        args.emplace_back(argv[i]);
    LocalFree(argv);
    return args;
}

COLORREF to_colorref(std::uint32_t rgb)
{
    return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

void draw_splash(HDC dc, int width, int height)
{
    const RECT all{0, 0, width, height};
    if (HBRUSH background = CreateSolidBrush(to_colorref(SPLASH_BACKGROUND_RGB))) {
        FillRect(dc, &all, background);
        DeleteObject(background);
    }

    if (g_splash_image != nullptr) {
        // Scope the GDI+ surface: it must be gone before plain GDI draws on the same DC.
        Gdiplus::Graphics graphics(dc);
        const PixelRect r = cover_rect(width, height, static_cast<int>(g_splash_image->GetWidth()),
                                       static_cast<int>(g_splash_image->GetHeight()));
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        graphics.DrawImage(g_splash_image, Gdiplus::Rect(r.x, r.y, r.width, r.height));
        Gdiplus::SolidBrush shade(Gdiplus::Color(SPLASH_SHADE_ALPHA, 0, 0, 0));
        graphics.FillRectangle(&shade, 0, 0, width, height);
    }

    SetBkMode(dc, TRANSPARENT);
    for (const SplashText &line : splash_texts(height)) {
        HFONT font = CreateFontW(line.font_height, 0, 0, 0, line.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
        HGDIOBJ previous = font != nullptr ? SelectObject(dc, font) : nullptr;
        SetTextColor(dc, to_colorref(line.rgb));
        RECT band{0, line.band_top, width, line.band_top + line.band_height()};
        DrawTextW(dc, line.text.data(), static_cast<int>(line.text.size()), &band,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        if (font != nullptr) {
            SelectObject(dc, previous);
            DeleteObject(font);
        }
    }
}

// Everything is drawn off screen first and copied in one block transfer, so the splash never
// flickers through a half-drawn state.
void paint(HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT client;
    GetClientRect(window, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (dc != nullptr && width > 0 && height > 0) {
        HDC memory = CreateCompatibleDC(dc);
        HBITMAP bitmap = memory != nullptr ? CreateCompatibleBitmap(dc, width, height) : nullptr;
        if (bitmap != nullptr) {
            HGDIOBJ previous = SelectObject(memory, bitmap);
            draw_splash(memory, width, height);
            BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
            SelectObject(memory, previous);
            DeleteObject(bitmap);
        }
        if (memory != nullptr)
            DeleteDC(memory);
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_QRN_READY:
        DestroyWindow(window);
        return 0;
    case WM_QRN_FAILED:
        MessageBoxW(window, START_FAILED_TEXT.data(), WINDOW_TITLE.data(), MB_OK | MB_ICONERROR);
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_ERASEBKGND:
        return 1; // the paint handler covers every pixel
    case WM_PAINT:
        paint(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

DWORD WINAPI wait_for_application(LPVOID parameter)
{
    const auto *record = static_cast<const WaitRecord *>(parameter);
    // The event comes first in the list: when the application signalled and then ended before
    // this thread looked, it still counts as ready.
    const HANDLE handles[2] = {record->ready_event, record->process};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, WAIT_LIMIT);
    if (result == WAIT_OBJECT_0)
        PostMessageW(record->window, WM_QRN_READY, 0, 0);
    else
        PostMessageW(record->window, WM_QRN_FAILED, result, 0);
    return 0;
}

// Starts the application with the two hand-shake variables in its inherited environment and
// removes them from the launcher's own environment again, whatever the outcome. Returns the
// process handle, or nullptr with the last error set.
HANDLE start_application(const std::wstring &app_path, const std::wstring &folder)
{
    SetEnvironmentVariableW(ENV_APP_ROOT.data(), folder.c_str());
    SetEnvironmentVariableW(ENV_LAUNCHED_BY.data(), LAUNCHED_BY_VALUE.data());

    std::wstring command_line = build_command_line(app_path, own_arguments());
    const std::wstring directory = start_directory(folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(app_path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        directory.empty() ? nullptr : directory.c_str(), &startup, &info);
    const DWORD error = GetLastError();

    SetEnvironmentVariableW(ENV_APP_ROOT.data(), nullptr);
    SetEnvironmentVariableW(ENV_LAUNCHED_BY.data(), nullptr);

    if (!started) {
        SetLastError(error);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    const std::wstring folder = launcher_folder(own_executable_path());
    const std::wstring app_path = folder + std::wstring(APP_RELATIVE_PATH);

    if (GetFileAttributesW(app_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        MessageBoxW(nullptr, MISSING_FILES_TEXT.data(), WINDOW_TITLE.data(), MB_OK | MB_ICONERROR);
        return 1;
    }

    // A splash without its picture is still a splash: any failure here only leaves the image out.
    ULONG_PTR gdiplus_token = 0;
    const Gdiplus::GdiplusStartupInput gdiplus_input;
    const bool gdiplus_started = Gdiplus::GdiplusStartup(&gdiplus_token, &gdiplus_input, nullptr) == Gdiplus::Ok;
    if (gdiplus_started) {
        const std::wstring splash_path = folder + std::wstring(SPLASH_RELATIVE_PATH);
        Gdiplus::Image *image = Gdiplus::Image::FromFile(splash_path.c_str(), FALSE);
        if (image != nullptr && image->GetLastStatus() == Gdiplus::Ok && image->GetWidth() > 0 &&
            image->GetHeight() > 0) {
            g_splash_image = image;
        } else {
            delete image;
        }
    }

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_WAIT);
    window_class.lpszClassName = WINDOW_CLASS_NAME.data();
    RegisterClassExW(&window_class);

    const PixelRect rect = splash_window_rect(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    HWND window =
        CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, WINDOW_CLASS_NAME.data(), WINDOW_TITLE.data(), WS_POPUP,
                        rect.x, rect.y, rect.width, rect.height, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 1;
    // Shown unconditionally: a "start minimised" shortcut must not hide the only sign of life.
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

    HANDLE ready_event = CreateEventW(nullptr, TRUE, FALSE, READY_EVENT_NAME.data());

    if (HANDLE process = start_application(app_path, folder)) {
        auto *record = new WaitRecord{window, ready_event, process};
        HANDLE thread = CreateThread(nullptr, 0, wait_for_application, record, 0, nullptr);
        if (thread != nullptr)
            CloseHandle(thread);
        else
            PostMessageW(window, WM_QRN_FAILED, GetLastError(), 0);
    } else {
        PostMessageW(window, WM_QRN_FAILED, GetLastError(), 0);
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    if (ready_event != nullptr)
        CloseHandle(ready_event);
    delete g_splash_image;
    g_splash_image = nullptr;
    if (gdiplus_started)
        Gdiplus::GdiplusShutdown(gdiplus_token);
    return 0;
}
