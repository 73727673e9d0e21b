#pragma once

#include <QString>

#include <spdlog/logger.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace quorrin {

// The logger "quorrin.<component>" (or "quorrin" for an empty component). Its records reach the
// session log and "latest-debug.log" once logging is configured; before that they go nowhere.
std::shared_ptr<spdlog::logger> get_logger(const std::string &component = {});

// Sets up the application logger "quorrin" with the session log and "latest-debug.log" in the log
// folder (pruning old files first) and returns it. Throws when the files cannot be opened.
std::shared_ptr<spdlog::logger> configure_logging();

// Deletes regular files directly in folder modified strictly before now - max_age; returns how many
// were deleted. Sub-folders are not entered; files that cannot be examined or deleted are skipped.
int prune_folder(const QString &folder, std::chrono::seconds max_age);

// Deletes regular files directly in the log folder modified strictly before now - max_age; returns
// how many were deleted. Never fails.
int prune_old_logs(std::chrono::seconds max_age = std::chrono::hours(4));

// Numbered start-up step lines: "[STEP 001] OK: name | next=next_expected".
class StepLogger {
public:
    explicit StepLogger(std::shared_ptr<spdlog::logger> logger);

    void step(const std::string &name, const std::optional<std::string> &next_expected = std::nullopt);
    void fail(const std::string &name, const std::exception &failure);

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
