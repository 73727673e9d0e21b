#pragma once

#include <QString>

#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <string>

namespace quorrin {

// The calling thread's call stack, one frame a line, as far as the platform provides it.
std::string current_call_stack();

// Full text of a failure: its type, its message and the call stack where it was raised when known
// (else where it was caught).
std::string describe_exception(const std::exception &e);

// Installs the crash hooks (uncaught failures of the main thread and of application threads are
// logged at CRITICAL and written to "latest-crash.log") and the fatal-fault handler that appends to
// "latest-faulthandler.log" in log_dir.
void install_exception_logging(const std::shared_ptr<spdlog::logger> &logger, const QString &log_dir);

// Records a failure that nothing caught, as the hooks do: CRITICAL log line and the crash file.
// source is "main thread" or "thread <name>".
void record_uncaught_exception(const std::string &source, const std::exception &e);

} // namespace quorrin
