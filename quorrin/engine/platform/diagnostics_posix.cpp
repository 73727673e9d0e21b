#include "quorrin/engine/platform/diagnostics.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorrin::platform {

namespace {

constexpr int MAX_FRAMES = 96;

std::string demangle(const char *symbol)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : symbol;
    std::free(demangled);
    return name;
}

std::string hex(std::uintptr_t value)
{
    char text[2 + 2 * sizeof value + 1];
    std::snprintf(text, sizeof text, "0x%zx", static_cast<size_t>(value));
    return text;
}

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string format_frames(void *const *frames, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        out += "  #" + std::to_string(i) + ' ';
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0) {
            if (info.dli_sname)
                out +=
                    demangle(info.dli_sname) + " +" + hex(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            else
                out += "??";
            if (info.dli_fname) {
                // The offset into the module lets addr2line find the line even without exported names.
                out += std::string(" in ") + base_name(info.dli_fname) + " (+" +
                       hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + ')';
            }
        } else {
            out += hex(address);
        }
        out += '\n';
    }
    return out;
}

// ---- call stacks of thrown exceptions ----------------------------------------------------------
//
// Every throw that goes through __cxa_throw in this program records the thrower's call stack in a
// small per-thread ring, keyed by the exception object's address and type. describe_exception finds
// it there when the failure is caught, long after the stack was unwound. Rethrows keep the original
// record. Throws inside shared libraries that bind __cxa_throw to their own copy are not seen.

struct ThrowRecord {
    const void *object = nullptr;
    const std::type_info *type = nullptr;
    void *frames[MAX_FRAMES];
    int count = 0;
};

constexpr int THROW_RING = 4;
thread_local ThrowRecord t_throws[THROW_RING];
thread_local unsigned t_next_throw = 0;

} // namespace

std::string call_stack_at_throw(const void *thrown, const std::type_info &type)
{
    for (int back = 1; back <= THROW_RING; ++back) {
        const ThrowRecord &record = t_throws[(t_next_throw + THROW_RING - back) % THROW_RING];
        if (record.object == thrown && record.type && *record.type == type && record.count > 0)
            return format_frames(record.frames, record.count);
    }
    return {};
}

} // namespace quorrin::platform

extern "C" {

// Interposes the C++ runtime's throw entry point to note the call stack before unwinding starts;
// then hands over to the runtime's own implementation.
void __cxa_throw(void *object, std::type_info *type, void (*destructor)(void *))
{
    using ThrowFn = void (*)(void *, std::type_info *, void (*)(void *));
    static const auto real_throw = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    using namespace quorrin::platform;
    ThrowRecord &record = t_throws[t_next_throw++ % THROW_RING];
    record.object = object;
    record.type = type;
    void *frames[MAX_FRAMES + 1];
    const int count = backtrace(frames, MAX_FRAMES + 1);
    // frames[0] is this function.
    record.count = count > 1 ? count - 1 : 0;
    if (record.count > 0)
        std::memcpy(record.frames, frames + 1, sizeof(void *) * std::size_t(record.count));
    if (!real_throw)
        std::abort();
    real_throw(object, type, destructor);
    __builtin_unreachable();
}

} // extern "C"

namespace quorrin::platform {

std::string call_stack_text(int skip)
{
    void *frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    const int first = skip + 1 < count ? skip + 1 : count;
    return format_frames(frames + first, count - first);
}

std::string type_display_name(const std::type_info &type)
{
    return demangle(type.name());
}

void set_os_thread_name(const std::string &name)
{
    char shortened[16];
    std::snprintf(shortened, sizeof shortened, "%s", name.c_str());
    pthread_setname_np(pthread_self(), shortened);
}

// ---- fatal-fault handler -----------------------------------------------------------------------
//
// Everything below runs inside a signal handler and may only use async-signal-safe calls: write,
// open, read, close, getdents64, tgkill, nanosleep, sigaction, raise. backtrace() is not on the
// POSIX list, but once primed (its unwinder library loaded) it neither allocates nor takes locks the
// faulting code could hold, short of a fault inside the dynamic loader itself.

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};
constexpr int MAX_OTHER_THREADS = 64;
constexpr long THREAD_ANSWER_NS = 250'000'000; // a thread that does not answer in time is skipped
constexpr long ALL_THREADS_NS = 2'000'000'000; // and no report waits longer than this in total

std::atomic<int> g_fault_fd{-1};
std::atomic<bool> g_handling{false};
std::atomic<pid_t> g_dump_target{0};
std::atomic<bool> g_dump_done{false};
struct sigaction g_previous[NSIG];
bool g_installed = false;
alignas(16) char g_alt_stack[64 * 1024];

int dump_signal()
{
    return SIGRTMIN + 5;
}

pid_t current_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void put(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Decimal text of value into buffer (at least 24 bytes), returns buffer.
char *decimal(char *buffer, long long value, int min_digits = 1)
{
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < min_digits);
    int i = 0;
    if (negative)
        buffer[i++] = '-';
    while (n > 0)
        buffer[i++] = digits[--n];
    buffer[i] = '\0';
    return buffer;
}

void put_number(int fd, long long value, int min_digits = 1)
{
    char buffer[24];
    put(fd, decimal(buffer, value, min_digits));
}

// UTC time stamp without localtime (which may lock): civil date from days since 1970-01-01.
void put_utc_time(int fd)
{
    const long long seconds = static_cast<long long>(time(nullptr));
    long long days = seconds / 86400;
    const long long rest = seconds % 86400;
    days += 719468;
    const long long era = days / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    put_number(fd, year, 4);
    put(fd, "-");
    put_number(fd, month, 2);
    put(fd, "-");
    put_number(fd, day, 2);
    put(fd, " ");
    put_number(fd, rest / 3600, 2);
    put(fd, ":");
    put_number(fd, rest / 60 % 60, 2);
    put(fd, ":");
    put_number(fd, rest % 60, 2);
    put(fd, " UTC");
}

const char *fault_name(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "Segmentation fault (access violation)";
    case SIGFPE:
        return "Floating-point exception (arithmetic fault)";
    case SIGABRT:
        return "Aborted";
    case SIGBUS:
        return "Bus error";
    case SIGILL:
        return "Illegal instruction";
    default:
        return "Fatal signal";
    }
}

// Thread name as the kernel knows it, from /proc (empty when unreadable).
void read_thread_name(pid_t tid, char *name, size_t size)
{
    name[0] = '\0';
    char path[64] = "/proc/self/task/";
    char number[24];
    std::strcat(path, decimal(number, tid));
    std::strcat(path, "/comm");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, name, size - 1);
    close(fd);
    if (n < 0)
        n = 0;
    while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0'))
        --n;
    name[n] = '\0';
}

void put_thread_stack(int fd, const char *label, pid_t tid)
{
    char name[32];
    read_thread_name(tid, name, sizeof name);
    put(fd, "\n");
    put(fd, label);
    put(fd, " ");
    put_number(fd, tid);
    if (name[0] != '\0') {
        put(fd, " \"");
        put(fd, name);
        put(fd, "\"");
    }
    put(fd, " (most recent call first):\n");
    void *frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    // Frames 0-1 are this function and the signal handler; the signal trampoline follows them.
    if (count > 2)
        backtrace_symbols_fd(frames + 2, count - 2, fd);
}

// Runs on another thread that the faulting thread asked for its call stack.
void on_dump_request(int, siginfo_t *, void *)
{
    const int saved_errno = errno;
    const pid_t self = current_tid();
    const int fd = g_fault_fd.load();
    if (fd >= 0 && g_dump_target.load() == self) {
        put_thread_stack(fd, "Thread", self);
        g_dump_done.store(true);
    }
    errno = saved_errno;
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void dump_other_threads(int fd, pid_t self)
{
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buffer[4096];
    int asked = 0;
    long budget = ALL_THREADS_NS;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            pid_t tid = 0;
            for (const char *c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            if (tid == self)
                continue;
            if (++asked > MAX_OTHER_THREADS) {
                put(fd, "\n(more threads not shown)\n");
                close(dir);
                return;
            }
            g_dump_done.store(false);
            g_dump_target.store(tid);
            bool answered = false;
            if (budget > 0 && syscall(SYS_tgkill, getpid(), tid, dump_signal()) == 0) {
                for (long waited = 0; waited < THREAD_ANSWER_NS && budget > 0; waited += 1'000'000) {
                    if (g_dump_done.load()) {
                        answered = true;
                        break;
                    }
                    const timespec pause_for{0, 1'000'000};
                    nanosleep(&pause_for, nullptr);
                    budget -= 1'000'000;
                }
            }
            g_dump_target.store(0);
            if (!answered) {
                put(fd, "\nThread ");
                put_number(fd, tid);
                put(fd, ": call stack not available\n");
            }
        }
    }
    close(dir);
}

void on_fault(int sig, siginfo_t *info, void *)
{
    if (g_handling.exchange(true)) {
        // Another thread is writing its report and will end the process.
        for (;;)
            pause();
    }
    const int fd = g_fault_fd.load();
    if (fd >= 0) {
        const pid_t self = current_tid();
        put(fd, "\n==== Fatal error: ");
        put(fd, fault_name(sig));
        put(fd, " (signal ");
        put_number(fd, sig);
        put(fd, ") ====\nProcess ");
        put_number(fd, getpid());
        put(fd, ", ");
        put_utc_time(fd);
        if (info && (sig == SIGSEGV || sig == SIGBUS)) {
            char address[2 + 16 + 1] = "0x";
            auto value = reinterpret_cast<std::uintptr_t>(info->si_addr);
            char digits[16];
            int n = 0;
            do {
                digits[n++] = "0123456789abcdef"[value & 0xf];
                value >>= 4;
            } while (value != 0);
            int i = 2;
            while (n > 0)
                address[i++] = digits[--n];
            address[i] = '\0';
            put(fd, ", fault address ");
            put(fd, address);
        }
        put(fd, "\n");
        put_thread_stack(fd, "Current thread", self);
        dump_other_threads(fd, self);
        put(fd, "==== end of report ====\n");
    }
    // Hand the signal to whatever was there before (normally the default: end the process, core
    // dump). A fault raised by the hardware repeats when this handler returns; one sent by
    // raise/abort/kill needs raising again.
    sigaction(sig, &g_previous[sig], nullptr);
    raise(sig);
}

} // namespace

bool install_fault_handler(const std::string &path_utf8)
{
    const int fd = open(path_utf8.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const int old = g_fault_fd.exchange(fd);
    if (old >= 0)
        close(old);
    if (g_installed)
        return true;
    g_installed = true;

    // Load the unwinder now: its first use allocates, which a signal handler must not do.
    void *prime[4];
    backtrace(prime, 4);

    // A stack overflow leaves no room on the faulting stack; the main thread reports on this one.
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : FAULT_SIGNALS)
        sigaction(sig, &action, &g_previous[sig]);

    struct sigaction dump {};
    dump.sa_sigaction = on_dump_request;
    dump.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&dump.sa_mask);
    sigaction(dump_signal(), &dump, nullptr);
    return true;
}

} // namespace quorrin::platform
