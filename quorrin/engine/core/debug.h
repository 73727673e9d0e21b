#pragma once

#include <QString>

#include <spdlog/logger.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorrin {

// The calling thread's call stack, one frame a line, most recent call first, as far as the platform
// provides it. Function names need exported symbols (the application links with them); frames
// without one still name the module and the offset into it.
std::string current_call_stack();

// Full text of a failure: "<type>: <message>", then the call stack where it was raised when that is
// known (throws from this program's own code, on the same thread), else where it was caught.
// Ends with a line feed.
std::string describe_exception(const std::exception &e);
// The same for the exception being handled (inside a catch block); failures that are not
// std::exception read "unknown exception".
std::string describe_current_exception();

// Installs the failure hooks and the fatal-fault handler:
// - a failure nothing caught on the main thread (std::terminate with an active exception) is
//   recorded as "main thread" and the process then aborts as usual;
// - a failure escaping a thread started with start_app_thread is recorded as "thread <name>"; one
//   escaping any other thread ends in std::terminate and is recorded as "thread <name>" when the
//   thread was named with set_current_thread_name, else "thread <unknown>";
// - "latest-faulthandler.log" in log_dir is opened for appending and kept open; a fatal fault
//   (access violation, illegal instruction, arithmetic fault, bus error, abort) appends a report
//   with the call stacks of the process's threads before it dies.
// Then logs "Exception logging installed. crash_log=... fault_log=...". Throws Error when the fault
// file cannot be opened. Calling it again (tests) switches logger and files.
void install_exception_logging(const std::shared_ptr<spdlog::logger> &logger, const QString &log_dir);

// True once install_exception_logging has run in this process.
bool exception_logging_installed();

// Records a failure that nothing caught, as the hooks do: logs "Unhandled exception from <source>:"
// and the failure's full text at CRITICAL, rewrites "latest-crash.log" with
// "Unhandled exception from <source>", an empty line and the full text, and prints the same to the
// standard error stream. source is "main thread" or "thread <name>". Before the hooks are installed
// only the log line and standard error are written. Safe from any thread.
void record_uncaught_exception(const std::string &source, const std::exception &e);
void record_uncaught_exception(const std::string &source, const std::exception_ptr &failure);

// Name of the calling thread as failure reports give it: set_current_thread_name's name, or empty.
std::string current_thread_name();
// Names the calling thread for failure reports (and, shortened where needed, for the OS).
void set_current_thread_name(const std::string &name);
// "main thread" on the thread that started the program, else "thread <name>" ("thread <unknown>"
// for a thread never named).
std::string current_thread_source();

// Starts a thread of the application named name. A failure escaping body is recorded as
// "thread <name>" (log, crash file, standard error) and ends only that thread. The caller joins or
// detaches the returned thread.
std::thread start_app_thread(const std::string &name, std::function<void()> body);

} // namespace quorrin
