// Stand-in for the application in the launcher's Windows tests. Installed as
// "QRN resources\Quorrin-App.exe" of a test tree; its behaviour comes from the environment it
// inherits from the launcher:
//   QRN_FAKE_APP_MODE     ready  - set the ready event after the delay, then keep running
//                         exit   - end after the delay without touching the event
//                         silent - never set the event; end after delay + linger
//   QRN_FAKE_APP_DELAY_MS  time before acting (default 1000)
//   QRN_FAKE_APP_LINGER_MS time it keeps running after acting (default 3000)
//   QRN_FAKE_APP_RECORD    file that receives a JSON record of what the program was started with;
//                          "<record>.end" is created when the program ends on its own
//   QRN_FAKE_APP_EXIT_CODE exit code (default 0)
// The record holds the module path, raw command line, split arguments, current folder, the two
// hand-shake variables, and the same two variables as seen in the parent's (the launcher's)
// environment at the moment of acting, read from the parent's process memory.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::wstring> env(const wchar_t *name)
{
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(length);
    return value;
}

DWORD env_ms(const wchar_t *name, DWORD fallback)
{
    const auto value = env(name);
    return value && !value->empty() ? static_cast<DWORD>(std::wcstoul(value->c_str(), nullptr, 10)) : fallback;
}

std::string json_string(const std::wstring &text)
{
    std::string out = "\"";
    for (const wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c) & 0xffff);
            out += escape;
        }
    }
    return out + "\"";
}

std::string json_optional(const std::optional<std::wstring> &value)
{
    return value ? json_string(*value) : "null";
}

// --- the parent's environment, read from its process memory ---------------------------------

struct BasicInformation {
    LONG exit_status;
    PVOID peb;
    ULONG_PTR affinity_mask;
    LONG base_priority;
    ULONG_PTR unique_process_id;
    ULONG_PTR parent_process_id;
};
using QueryInformationProcess = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// x64 layout: PEB.ProcessParameters at 0x20, RTL_USER_PROCESS_PARAMETERS.Environment at 0x80.
constexpr SIZE_T PEB_PARAMETERS_OFFSET = 0x20;
constexpr SIZE_T PARAMETERS_ENVIRONMENT_OFFSET = 0x80;

template <typename T> bool read_remote(HANDLE process, const char *address, T &value)
{
    SIZE_T done = 0;
    return ReadProcessMemory(process, address, &value, sizeof value, &done) && done == sizeof value;
}

// Every "NAME=value" entry of the parent's environment block, or an error text.
std::vector<std::wstring> parent_environment(std::string &error)
{
    auto query = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    BasicInformation self{};
    if (query == nullptr || query(GetCurrentProcess(), 0, &self, sizeof self, nullptr) != 0) {
        error = "own process information unavailable";
        return {};
    }
    HANDLE parent =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(self.parent_process_id));
    if (parent == nullptr) {
        error = "cannot open parent process";
        return {};
    }
    std::vector<std::wstring> entries;
    BasicInformation info{};
    const char *parameters = nullptr;
    const char *block = nullptr;
    if (query(parent, 0, &info, sizeof info, nullptr) != 0 ||
        !read_remote(parent, static_cast<const char *>(info.peb) + PEB_PARAMETERS_OFFSET, parameters) ||
        !read_remote(parent, parameters + PARAMETERS_ENVIRONMENT_OFFSET, block)) {
        error = "cannot read parent process parameters";
        CloseHandle(parent);
        return {};
    }
    // Read page-sized pieces until the block's terminating empty entry.
    std::wstring text;
    const char *cursor = block;
    for (int pages = 0; pages < 256; ++pages) {
        const SIZE_T to_page_end = 4096 - (reinterpret_cast<ULONG_PTR>(cursor) % 4096);
        std::vector<wchar_t> chunk(to_page_end / sizeof(wchar_t));
        SIZE_T done = 0;
        if (!ReadProcessMemory(parent, cursor, chunk.data(), chunk.size() * sizeof(wchar_t), &done) || done == 0) {
            error = "cannot read parent environment";
            break;
        }
        text.append(chunk.data(), done / sizeof(wchar_t));
        cursor += done;
        if (text.find(std::wstring(2, L'\0')) != std::wstring::npos)
            break;
    }
    CloseHandle(parent);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos || end == start)
            break;
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::optional<std::wstring> lookup(const std::vector<std::wstring> &entries, const wchar_t *name)
{
    const std::size_t length = std::wcslen(name);
    for (const auto &entry : entries) {
        if (entry.size() > length && entry[length] == L'=' &&
            CompareStringOrdinal(entry.c_str(), static_cast<int>(length), name, static_cast<int>(length), TRUE) ==
                CSTR_EQUAL)
            return entry.substr(length + 1);
    }
    return std::nullopt;
}

// Wall-clock time in Unix milliseconds, comparable with the test driver's clock.
long long unix_time_ms()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10000);
}

void write_file(const std::wstring &path, const std::string &content)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::wstring mode = env(L"QRN_FAKE_APP_MODE").value_or(L"ready");
    const DWORD delay = env_ms(L"QRN_FAKE_APP_DELAY_MS", 1000);
    const DWORD linger = env_ms(L"QRN_FAKE_APP_LINGER_MS", 3000);
    const auto record_path = env(L"QRN_FAKE_APP_RECORD");
    const int exit_code = static_cast<int>(env_ms(L"QRN_FAKE_APP_EXIT_CODE", 0));

    std::wstring module(32768, L'\0');
    module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
    std::wstring directory(32768, L'\0');
    directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));

    std::string arguments = "[";
    int count = 0;
    if (LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            arguments += (i ? ", " : "") + json_string(argv[i]);
        LocalFree(argv);
    }
    arguments += "]";

    Sleep(delay);

    std::string parent_error;
    const auto parent_entries = parent_environment(parent_error);

    std::string record = "{\n";
    record += "  \"mode\": " + json_string(mode) + ",\n";
    record += "  \"acted_at_ms\": " + std::to_string(unix_time_ms()) + ",\n";
    record += "  \"module\": " + json_string(module) + ",\n";
    record += "  \"command_line\": " + json_string(GetCommandLineW()) + ",\n";
    record += "  \"argv\": " + arguments + ",\n";
    record += "  \"current_directory\": " + json_string(directory) + ",\n";
    record += "  \"QRN_APP_ROOT\": " + json_optional(env(L"QRN_APP_ROOT")) + ",\n";
    record += "  \"QRN_LAUNCHED_BY\": " + json_optional(env(L"QRN_LAUNCHED_BY")) + ",\n";
    record += "  \"parent_error\": " + (parent_error.empty() ? "null" : "\"" + parent_error + "\"") + ",\n";
    record += "  \"parent_entries\": " + std::to_string(parent_entries.size()) + ",\n";
    record += "  \"parent_QRN_APP_ROOT\": " + json_optional(lookup(parent_entries, L"QRN_APP_ROOT")) + ",\n";
    record += "  \"parent_QRN_LAUNCHED_BY\": " + json_optional(lookup(parent_entries, L"QRN_LAUNCHED_BY")) + "\n";
    record += "}\n";
    if (record_path)
        write_file(*record_path, record);

    if (mode == L"exit")
        return exit_code;

    if (mode == L"ready") {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\QuorrinReady");
        if (event != nullptr) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
    Sleep(linger);
    if (record_path)
        write_file(*record_path + L".end", "end\n");
    return exit_code;
}
