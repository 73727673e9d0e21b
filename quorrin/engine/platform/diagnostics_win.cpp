/*
 * Turns raw return addresses into call stack text on Windows by two routes. In normal running,
 * format_frames asks dbghelp for symbol names under a lock and builds strings; in a crash,
 * write_report sends plain module-and-offset lines straight to a file opened beforehand.
 * install_fault_handler must have succeeded before a report can be written, and g_handling then
 * lets one report through per process, whichever of the exception filter and the abort handler
 * comes first. With MSVC, a separate hook notes the stacks of C++ throws in a per-thread ring that
 * call_stack_at_throw searches later.
 */
#include "quorrin/engine/platform/diagnostics.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the helper headers below rely on its types.
#include <dbghelp.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace quorrin::platform {

namespace {

// Caps the capture buffers and the crash walker alike; a deeper stack loses its outermost frames.
constexpr int MAX_FRAMES = 96;

// dbghelp is single-threaded: every call into it goes through this lock.
std::mutex &dbghelp_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Call with dbghelp_mutex held: the flag is a plain bool. It is set before SymInitialize runs, so
// a failed start is not tried again.
void ensure_symbols()
{
    static bool initialised = false;
    if (initialised)
        return;
    initialised = true;
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);
}

// "Module.dll+0x1234" for an address: enough for a symbol server or a map file, and safe to
// compute inside a crash (no allocation, no symbol loading).
void module_and_offset(const void *address, char *out, size_t size)
{
    // An address outside any loaded module leaves module null and path at "?", which comes out as
    // "?+0x0".
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) &&
        module) {
        GetModuleFileNameA(module, path, sizeof path);
    }
    const char *name = std::strrchr(path, '\\');
    name = name ? name + 1 : path;
    const auto offset = reinterpret_cast<const char *>(address) - reinterpret_cast<const char *>(module);
    std::snprintf(out, size, "%s+0x%llx", name, static_cast<unsigned long long>(module ? offset : 0));
}

std::string format_frames(void *const *frames, int count)
{
    std::string out;
    std::lock_guard lock(dbghelp_mutex());
    ensure_symbols();
    // SYMBOL_INFO ends in a one-character name array; the 512 extra bytes give the name room to
    // run past the struct.
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 512];
    for (int i = 0; i < count; ++i) {
        auto *symbol = reinterpret_cast<SYMBOL_INFO *>(storage);
        std::memset(storage, 0, sizeof storage);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 511;
        DWORD64 displacement = 0;
        char where[MAX_PATH + 32];
        module_and_offset(frames[i], where, sizeof where);
        out += "  #" + std::to_string(i) + ' ';
        if (SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(frames[i]), &displacement, symbol)) {
            char offset[32];
            std::snprintf(offset, sizeof offset, " +0x%llx", static_cast<unsigned long long>(displacement));
            out += std::string(symbol->Name) + offset + " in " + where;
        } else {
            out += std::string("?? in ") + where;
        }
        out += '\n';
    }
    return out;
}

#if defined(_MSC_VER)
// A C++ throw is the structured exception 0xE06D7363 ("msc"); a first-chance handler sees it before
// the stack unwinds and notes the thrower's call stack for describe_exception.
constexpr DWORD CPP_EXCEPTION_CODE = 0xE06D7363;

// Holds bare addresses, so noting a throw allocates nothing; turning them into text waits until
// somebody asks. The object pointer is only compared, never followed.
struct ThrowRecord {
    const void *object = nullptr;
    void *frames[MAX_FRAMES];
    int count = 0;
};
// The fifth throw on a thread overwrites the record of its first.
constexpr int THROW_RING = 4;
thread_local ThrowRecord t_throws[THROW_RING];
thread_local unsigned t_next_throw = 0;

// Only observes: returning EXCEPTION_CONTINUE_SEARCH lets the throw go on to its normal handlers.
// The parameter count is checked first because the object's address is read from the second
// parameter.
LONG CALLBACK note_cpp_throw(EXCEPTION_POINTERS *pointers)
{
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    if (record->ExceptionCode == CPP_EXCEPTION_CODE && record->NumberParameters >= 3) {
        ThrowRecord &slot = t_throws[t_next_throw++ % THROW_RING];
        slot.object = reinterpret_cast<const void *>(record->ExceptionInformation[1]);
        // Leaves out this handler and its direct caller. A count of 0 marks the slot as having no
        // usable stack.
        slot.count = CaptureStackBackTrace(2, MAX_FRAMES, slot.frames, nullptr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Its initialiser installs the hook during static initialisation, independently of
// install_fault_handler. The argument 1 puts the handler at the front of the vectored list.
[[maybe_unused]] const bool g_throw_hook = [] {
    AddVectoredExceptionHandler(1, note_cpp_throw);
    return true;
}();
#endif

} // namespace

std::string call_stack_text(int skip)
{
    void *frames[MAX_FRAMES];
    // The extra 1 drops this function itself, so skip 0 starts at the caller.
    const int count = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), MAX_FRAMES, frames, nullptr);
    return format_frames(frames, count);
}

std::string type_display_name(const std::type_info &type)
{
#if defined(__GNUC__)
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    return name;
#else
    // MSVC names read "class quorrin::Error"; the keyword adds nothing.
    std::string name = type.name();
    // rfind with position 0 matches only at the very start, so "class quorrin::Error" becomes
    // "quorrin::Error" and other names pass through whole.
    for (const char *prefix : {"class ", "struct "}) {
        if (name.rfind(prefix, 0) == 0)
            return name.substr(std::strlen(prefix));
    }
    return name;
#endif
}

std::string call_stack_at_throw(const void *thrown, const std::type_info &)
{
#if defined(_MSC_VER)
    // Searches newest first, since a later exception can reuse an earlier one's address. With
    // t_next_throw at 5 the slots are visited as 0, 3, 2, 1, slot 0 holding the fifth throw. It
    // must run on the throwing thread, because the ring is thread-local.
    for (int back = 1; back <= THROW_RING; ++back) {
        const ThrowRecord &record = t_throws[(t_next_throw + THROW_RING - back) % THROW_RING];
        if (record.object == thrown && record.count > 0)
            return format_frames(record.frames, record.count);
    }
#else
    (void)thrown;
#endif
    return {};
}

void set_os_thread_name(const std::string &name)
{
    // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep no name.
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description)
        return;
    wchar_t wide[256];
    // The length -1 converts the terminator too. A name that does not fit in 256 wide characters
    // makes the call return 0, and the thread then keeps its present name.
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide, 256);
    if (n > 0)
        set_description(GetCurrentThread(), wide);
}

// ---- fatal-fault handler -----------------------------------------------------------------------

namespace {

std::atomic<HANDLE> g_fault_file{INVALID_HANDLE_VALUE};
// Set by the first fault and never cleared, so a fault raised while the report is being written
// does not start a second one.
std::atomic<bool> g_handling{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
bool g_installed = false;

// Goes straight to WriteFile, with no C runtime buffer that could be lost when the process dies. A
// failed write drops that piece and the report carries on.
void put(HANDLE file, const char *text)
{
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

const char *fault_name(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
        return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW:
        return "integer overflow";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
        return "floating-point exception";
    case EXCEPTION_STACK_OVERFLOW:
        return "stack overflow";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return "array bounds exceeded";
    // Spelled out because CPP_EXCEPTION_CODE is defined only for MSVC builds.
    case 0xE06D7363:
        return "unhandled C++ exception";
    default:
        return "unhandled structured exception";
    }
}

void put_header(HANDLE file, const char *what, DWORD code, const void *address)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char line[256];
    std::snprintf(line, sizeof line,
                  "\n==== Fatal error: %s (code 0x%08lx) ====\nProcess %lu, %04u-%02u-%02u %02u:%02u:%02u UTC", what,
                  static_cast<unsigned long>(code), static_cast<unsigned long>(GetCurrentProcessId()), now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    put(file, line);
    // An abort has no fault address, so the line then ends after the time.
    if (address) {
        char where[MAX_PATH + 32];
        module_and_offset(address, where, sizeof where);
        std::snprintf(line, sizeof line, ", at %s", where);
        put(file, line);
    }
    put(file, "\n");
}

// Takes the context by value because StackWalk64 may change it while unwinding. The starting
// program counter, frame and stack pointers come from the registers of the architecture being
// built.
void put_stack_from_context(HANDLE file, HANDLE thread, CONTEXT context)
{
    STACKFRAME64 frame{};
    DWORD machine = 0;
#if defined(_M_X64) || defined(__x86_64__)
    machine = IMAGE_FILE_MACHINE_AMD64;
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
#elif defined(_M_ARM64) || defined(__aarch64__)
    machine = IMAGE_FILE_MACHINE_ARM64;
    frame.AddrPC.Offset = context.Pc;
    frame.AddrFrame.Offset = context.Fp;
    frame.AddrStack.Offset = context.Sp;
#else
    machine = IMAGE_FILE_MACHINE_I386;
    frame.AddrPC.Offset = context.Eip;
    frame.AddrFrame.Offset = context.Ebp;
    frame.AddrStack.Offset = context.Esp;
#endif
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Mode = AddrModeFlat;
    // Each StackWalk64 call moves frame one caller outwards, and a program counter of 0 ends the
    // walk. The bound stops a damaged stack from looping forever.
    for (int i = 0; i < MAX_FRAMES; ++i) {
        if (!StackWalk64(machine, GetCurrentProcess(), thread, &frame, &context, nullptr, SymFunctionTableAccess64,
                         SymGetModuleBase64, nullptr) ||
            frame.AddrPC.Offset == 0)
            break;
        char where[MAX_PATH + 32];
        module_and_offset(reinterpret_cast<const void *>(frame.AddrPC.Offset), where, sizeof where);
        char line[MAX_PATH + 64];
        std::snprintf(line, sizeof line, "  #%d %s\n", i, where);
        put(file, line);
    }
}

void put_other_threads(HANDLE file)
{
    const DWORD self = GetCurrentThreadId();
    const DWORD process = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot covers the threads of the whole system, so other processes are filtered out
        // here. The current thread is left out too: write_report has already covered it, and
        // suspending it would halt the report.
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self)
            continue;
        char line[96];
        std::snprintf(line, sizeof line, "\nThread %lu (most recent call first):\n",
                      static_cast<unsigned long>(entry.th32ThreadID));
        put(file, line);
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                   entry.th32ThreadID);
        if (!thread) {
            put(file, "  call stack not available\n");
            continue;
        }
        // The thread must stand still while its registers and stack are read. It may be frozen
        // holding the heap lock, so code added before ResumeThread must not allocate, and every
        // path after a successful suspend must reach that call.
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(thread, &context))
                put_stack_from_context(file, thread, context);
            ResumeThread(thread);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

void write_report(const char *what, DWORD code, const void *address, const CONTEXT *context)
{
    const HANDLE file = g_fault_file.load();
    if (file == INVALID_HANDLE_VALUE)
        return;
    put_header(file, what, code, address);
    char line[96];
    std::snprintf(line, sizeof line, "\nCurrent thread %lu (most recent call first):\n",
                  static_cast<unsigned long>(GetCurrentThreadId()));
    put(file, line);
    // An exception brings the registers of the faulting spot, so the walk starts there. An abort
    // brings none, so the current stack is captured instead, minus this function and its caller.
    if (context) {
        put_stack_from_context(file, GetCurrentThread(), *context);
    } else {
        void *frames[MAX_FRAMES];
        const int count = CaptureStackBackTrace(2, MAX_FRAMES, frames, nullptr);
        for (int i = 0; i < count; ++i) {
            char where[MAX_PATH + 32];
            module_and_offset(frames[i], where, sizeof where);
            std::snprintf(line, sizeof line, "  #%d ", i);
            put(file, line);
            // Written separately because a module path can be longer than line.
            put(file, where);
            put(file, "\n");
        }
    }
    put_other_threads(file);
    put(file, "==== end of report ====\n");
    // Pushes the report to disk before the process is allowed to end.
    FlushFileBuffers(file);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *pointers)
{
    if (!g_handling.exchange(true)) {
        const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
        write_report(fault_name(record->ExceptionCode), record->ExceptionCode, record->ExceptionAddress,
                     pointers->ContextRecord);
    }
    // Runs even when no report was written, so an earlier filter still decides the outcome;
    // without one, the system's default handling follows.
    return g_previous_filter ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int)
{
    if (!g_handling.exchange(true))
        write_report("abort", 0, nullptr, nullptr);
    // The C runtime restores the default action before calling us and ends the process afterwards.
}

} // namespace

bool install_fault_handler(const std::string &path_utf8)
{
    wchar_t wide[MAX_PATH * 2];
    if (MultiByteToWideChar(CP_UTF8, 0, path_utf8.c_str(), -1, wide, MAX_PATH * 2) <= 0)
        return false;
    // Append-only access puts each write at the end of the file, keeping earlier reports. The
    // sharing flags let other programs read, rename or delete the file while it stays open here.
    HANDLE file = CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Reached only once the new file is open, so a failed switch keeps the old one. The new handle
    // is published before the old is closed, so a report starting in between finds an open file.
    const HANDLE old = g_fault_file.exchange(file);
    if (old != INVALID_HANDLE_VALUE)
        CloseHandle(old);
    // Later calls only change the file. Registering again would return on_unhandled_exception as
    // the previous filter, and it would then call itself without end.
    if (g_installed)
        return true;
    g_installed = true;
    {
        // Symbol tables are loaded now; the walker needs them and loading them inside a crash is risky.
        std::lock_guard lock(dbghelp_mutex());
        ensure_symbols();
    }
    g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
    return true;
}

} // namespace quorrin::platform
