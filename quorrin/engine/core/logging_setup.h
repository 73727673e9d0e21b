#pragma once

// Application logging. Every logger of the application is "quorrin" or "quorrin.<component>"
// (get_logger); all of them write to the same two files once configure_logging has run:
//   session log "quorrin_<YYYY-MM-DD_HH-MM-SS>.log"  INFO and up   "<time> [LEVEL] message"
//   "latest-debug.log" (emptied at every start)      DEBUG and up  "<time> [LEVEL] logger:line message"
// Times are local with milliseconds ("2025-01-31 14:05:09,042"); levels read DEBUG, INFO, WARNING,
// ERROR, CRITICAL. Messages are UTF-8; QString arguments may be passed to the fmt-style calls
// directly (logger->info("Saved {}", path)).
//
// Source lines: every record names the line of its logging call ("quorrin.media:142" in the debug
// log). The loggers get_logger hands out are quorrin::Logger, whose trace/debug/info/warn/error/critical
// calls take the call site as a default argument, so logger->info("Saved {}", path) needs nothing more.
// Code that holds a plain spdlog::logger (tests' capturing loggers, MainWindow's) uses the QRN_LOG_*
// macros, which pass the call site explicitly.

#include <QDateTime>
#include <QString>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#define QRN_LOG_AT(logger, level, ...)                                                                                 \
    (logger)->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char *>(__func__)}, level, __VA_ARGS__)
#define QRN_LOG_DEBUG(logger, ...) QRN_LOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define QRN_LOG_INFO(logger, ...) QRN_LOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define QRN_LOG_WARNING(logger, ...) QRN_LOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define QRN_LOG_ERROR(logger, ...) QRN_LOG_AT(logger, spdlog::level::err, __VA_ARGS__)
#define QRN_LOG_CRITICAL(logger, ...) QRN_LOG_AT(logger, spdlog::level::critical, __VA_ARGS__)

// QString in log calls, written as UTF-8.
template <> struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename FormatContext> auto format(const QString &text, FormatContext &ctx) const -> decltype(ctx.out())
    {
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), size_t(utf8.size())), ctx);
    }
};

namespace quorrin {

// Where a logging call stands, taken at the call: the compiler built-ins below are evaluated where the
// call is written when they appear as default arguments (std::source_location does the same, but not
// every standard library the project builds with provides it yet).
struct LogSite {
    const char *file;
    int line;
    const char *function;

    spdlog::source_loc source() const { return spdlog::source_loc{file, line, function}; }
};

// A format string checked at compile time against the arguments, together with the call site.
template <typename... Args> struct LogFormat {
    fmt::format_string<Args...> text;
    LogSite site;

    template <typename Text, typename = std::enable_if_t<std::is_convertible_v<const Text &, fmt::string_view>>>
    consteval LogFormat(const Text &format, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
                        const char *function = __builtin_FUNCTION())
        : text(format), site{file, line, function}
    {
    }
};

// A logger whose level calls record their call site. The calls hide spdlog::logger's own (which would
// record none); log() with an explicit source_loc, as the QRN_LOG_* macros use it, is spdlog's.
class Logger : public spdlog::logger {
public:
    using spdlog::logger::logger;

    template <typename... Args> void trace(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::trace, format, std::forward<Args>(args)...);
    }
    template <typename... Args> void debug(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args> void info(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args> void warn(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args> void error(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::err, format, std::forward<Args>(args)...);
    }
    template <typename... Args> void critical(LogFormat<std::type_identity_t<Args>...> format, Args &&...args)
    {
        at(spdlog::level::critical, format, std::forward<Args>(args)...);
    }

    // A message that is not a format string (text built at run time), written as it is.
#define QRN_LOGGER_PLAIN_CALL(call, level)                                                                             \
    template <typename Text>                                                                                           \
    requires(!std::is_convertible_v<const Text &, const char *>) void call(                                            \
        const Text &message, LogSite site = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()})                \
    {                                                                                                                  \
        log(site.source(), level, message);                                                                            \
    }
    QRN_LOGGER_PLAIN_CALL(trace, spdlog::level::trace)
    QRN_LOGGER_PLAIN_CALL(debug, spdlog::level::debug)
    QRN_LOGGER_PLAIN_CALL(info, spdlog::level::info)
    QRN_LOGGER_PLAIN_CALL(warn, spdlog::level::warn)
    QRN_LOGGER_PLAIN_CALL(error, spdlog::level::err)
    QRN_LOGGER_PLAIN_CALL(critical, spdlog::level::critical)
#undef QRN_LOGGER_PLAIN_CALL

private:
    template <typename... Args>
    void at(spdlog::level::level_enum level, const LogFormat<std::type_identity_t<Args>...> &format, Args &&...args)
    {
        log(format.site.source(), level, format.text, std::forward<Args>(args)...);
    }
};

// The logger "quorrin.<component>" (or "quorrin" for an empty component). All of them share the
// application's log files: records written before configure_logging go nowhere, later ones reach
// the files, whichever came first. Safe from any thread.
std::shared_ptr<Logger> get_logger(const std::string &component = {});

// Sets up logging for this start: prunes the log folder (files older than four hours), opens the
// session log for appending (a second start within the same second shares it) and "latest-debug.log"
// emptied, makes them the only outputs of every quorrin logger (earlier files are let go), logs the
// set-up lines and returns the logger "quorrin". Throws Error when a file cannot be opened. The
// start time names the session log; tests pass one to make two starts share a second.
std::shared_ptr<Logger> configure_logging();
std::shared_ptr<Logger> configure_logging(const QDateTime &start_time);

// "quorrin_2025-01-31_14-05-09.log" for that start time.
QString session_log_name(const QDateTime &start_time);
// Full path of the current session log; empty before configure_logging.
QString session_log_path();

// From now on Qt's own messages (qWarning and the like, from Qt itself included) are records of the
// logger "quorrin.qt" at the matching level instead of text on the standard error stream: command mode
// owns its output streams. A fatal message is logged, then Qt ends the process as usual.
void route_qt_messages_to_log();

// Lets go of the log files (tests removing a temporary installation); loggers write nowhere until
// the next configure_logging.
void close_log_files();

// Writes message at ERROR (or the given level) followed on the next lines by the failure's full
// text: type, message and call stack.
// The record names the line that called log_exception.
void log_exception(const std::shared_ptr<spdlog::logger> &logger, const std::string &message,
                   const std::exception &failure, spdlog::level::level_enum level = spdlog::level::err,
                   LogSite site = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});

// Deletes regular files directly in folder modified strictly before now - max_age; returns how many
// were deleted. Sub-folders are not entered; files that cannot be examined or deleted are skipped.
// now defaults to the current time.
int prune_folder(const QString &folder, std::chrono::seconds max_age, const QDateTime &now = QDateTime());

// Deletes regular files directly in the log folder modified strictly before now - max_age; returns
// how many were deleted. Never fails.
int prune_old_logs(std::chrono::seconds max_age = std::chrono::hours(4));

// Numbered start-up step lines at INFO: "[STEP 001] OK: name | next=next_expected". The number has
// at least three digits (1000 follows 999). A failed step is logged at ERROR with the failure's
// trace as "[STEP 004] FAILED: name: message" and takes the number the next good step will reuse.
class StepLogger {
public:
    explicit StepLogger(std::shared_ptr<spdlog::logger> logger);

    void step(const std::string &name, const std::optional<std::string> &next_expected = std::nullopt);
    void fail(const std::string &name, const std::exception &failure);

    // Logs "starting <name>" (next "finish <name>"), runs operation, then logs "finished <name>" with
    // next_expected and returns operation's result; a failure is logged with fail() and rethrown.
    template <typename Operation>
    auto wrap(const std::string &name, Operation &&operation,
              const std::optional<std::string> &next_expected = std::nullopt) -> decltype(operation())
    {
        step("starting " + name, "finish " + name);
        try {
            if constexpr (std::is_void_v<decltype(operation())>) {
                operation();
                step("finished " + name, next_expected);
            } else {
                auto result = operation();
                step("finished " + name, next_expected);
                return result;
            }
        } catch (const std::exception &e) {
            fail(name, e);
            throw;
        }
    }

    int counter() const { return m_counter; }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    int m_counter = 0;
};

} // namespace quorrin
