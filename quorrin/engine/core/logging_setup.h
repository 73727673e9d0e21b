#pragma once

// Application logging. Every logger of the application is "quorrin" or "quorrin.<component>"
// (get_logger); all of them write to the same two files once configure_logging has run:
//   session log "quorrin_<YYYY-MM-DD_HH-MM-SS>.log"  INFO and up   "<time> [LEVEL] message"
//   "latest-debug.log" (emptied at every start)      DEBUG and up  "<time> [LEVEL] logger:line message"
// Times are local with milliseconds ("2025-01-31 14:05:09,042"); levels read DEBUG, INFO, WARNING,
// ERROR, CRITICAL. Messages are UTF-8; QString arguments may be passed to the fmt-style calls
// directly (logger->info("Saved {}", path)).
//
// Source lines: spdlog only knows where a record comes from when the call site says so. Use the
// QRN_LOG_* macros below to get "quorrin.media:142" in the debug log; plain logger->info(...) calls
// work as well and show line 0 there.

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

// The logger "quorrin.<component>" (or "quorrin" for an empty component). All of them share the
// application's log files: records written before configure_logging go nowhere, later ones reach
// the files, whichever came first. Safe from any thread.
std::shared_ptr<spdlog::logger> get_logger(const std::string &component = {});

// Sets up logging for this start: prunes the log folder (files older than four hours), opens the
// session log for appending (a second start within the same second shares it) and "latest-debug.log"
// emptied, makes them the only outputs of every quorrin logger (earlier files are let go), logs the
// set-up lines and returns the logger "quorrin". Throws Error when a file cannot be opened. The
// start time names the session log; tests pass one to make two starts share a second.
std::shared_ptr<spdlog::logger> configure_logging();
std::shared_ptr<spdlog::logger> configure_logging(const QDateTime &start_time);

// "quorrin_2025-01-31_14-05-09.log" for that start time.
QString session_log_name(const QDateTime &start_time);
// Full path of the current session log; empty before configure_logging.
QString session_log_path();

// Lets go of the log files (tests removing a temporary installation); loggers write nowhere until
// the next configure_logging.
void close_log_files();

// Writes message at ERROR (or the given level) followed on the next lines by the failure's full
// text: type, message and call stack.
void log_exception(const std::shared_ptr<spdlog::logger> &logger, const std::string &message,
                   const std::exception &failure, spdlog::level::level_enum level = spdlog::level::err);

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
