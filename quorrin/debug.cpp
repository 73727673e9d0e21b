/*
 * Builds diagnostic text for an exception from its dynamic type, its message and the stack of the
 * calling thread at the moment of the call.
 */
#include "quorrin/debug.h"

#include "quorrin/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace quorrin {

std::string exception_type_name(const std::exception &e)
{
    const char *mangled = typeid(e).name();
    int status = 0;
    // The result is a malloc'd buffer or null, so it is copied into name before being freed.
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::string current_call_stack()
{
    void *frames[64];
    const int n = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, n);
    std::string out;
    // Frame 0 is this function itself, so the listing starts at its caller.
    for (int i = 1; i < n; ++i) {
        out += "  ";
        out += symbols ? symbols[i] : "?";
        out += '\n';
    }
    std::free(symbols);
    return out;
}

std::string describe_exception(const std::exception &e)
{
    return exception_type_name(e) + ": " + e.what() + "\n" + current_call_stack();
}

void install_exception_logging(const std::shared_ptr<spdlog::logger> &, const QString &) {}

void record_uncaught_exception(const std::string &, const std::exception &) {}

} // namespace quorrin
