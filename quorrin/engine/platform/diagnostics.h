#pragma once

// Operating-system side of the crash diagnostics: call stacks, thread names and the fatal-fault
// handler. Kept free of Qt so that the fault handler has nothing but the OS and the C runtime
// under it.

#include <cstddef>
#include <string>
#include <typeinfo>

namespace quorrin::platform {

// Call stack of the calling thread, one frame a line ("  #3 function +0x1f in module (+0x4a21f)"),
// most recent call first, leaving out the innermost skip frames besides this function itself.
std::string call_stack_text(int skip = 0);

// Readable name of a type (demangled where the compiler mangles).
std::string type_display_name(const std::type_info &type);

// The call stack (same format) recorded when the exception object at address thrown (its most-derived object)
// of the given type was raised on this thread, or an empty string when it was not recorded (the
// throw happened inside a library the hook cannot see, on another thread, or this platform records
// nothing).
std::string call_stack_at_throw(const void *thrown, const std::type_info &type);

// Gives the calling thread a name the operating system shows in debuggers and crash reports. Names
// longer than the system allows (15 bytes on Linux) are shortened there.
void set_os_thread_name(const std::string &name);

// Opens path_utf8 for appending and keeps it open for the rest of the process; a fatal fault
// (access violation, illegal instruction, arithmetic fault, bus error, abort) then appends a report
// naming the fault and the call stack of every thread it can reach before the process dies with
// the fault's usual outcome. Calling it again switches to a new file. Returns false when the file
// cannot be opened (the handler is then not installed).
bool install_fault_handler(const std::string &path_utf8);

} // namespace quorrin::platform
