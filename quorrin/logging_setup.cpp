/*
 * Creates named loggers on demand, deletes stale log files and writes numbered start-up steps.
 * configure_logging prunes first and then hands out the root logger from get_logger, whose null
 * sink discards what is written to it. StepLogger writes to the logger it was given and keeps the
 * step count itself.
 */
#include "quorrin/logging_setup.h"

#include "quorrin/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>

namespace quorrin {

std::shared_ptr<spdlog::logger> get_logger(const std::string &component)
{
    static std::mutex mutex;
    const std::string name = component.empty() ? std::string("quorrin") : "quorrin." + component;
    // Held over lookup and registration together: otherwise two threads could both find no logger,
    // and the second register_logger would throw because the name is taken.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

// Placeholder until the file sinks land: logging goes nowhere.
std::shared_ptr<spdlog::logger> configure_logging()
{
    prune_old_logs();
    return get_logger();
}

int prune_folder(const QString &folder, std::chrono::seconds max_age)
{
    const QDateTime cutoff = QDateTime::currentDateTime().addSecs(-max_age.count());
    int deleted = 0;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // isFile() follows links, so a link to a file needs the separate test; the link stays
        // whatever its age.
        if (!entry.isFile() || entry.isSymLink())
            continue;
        const QDateTime modified = entry.lastModified();
        // With a max_age of four hours at 12:00, a file from 07:59 is deleted and one from exactly
        // 08:00 is kept.
        if (modified.isValid() && modified < cutoff && QFile::remove(entry.absoluteFilePath()))
            ++deleted;
    }
    return deleted;
}

int prune_old_logs(std::chrono::seconds max_age)
{
    try {
        ensure_resource_dirs();
    } catch (const std::exception &) {
        return 0; // pruning never fails the start; the log set-up reports an unusable folder
    }
    return prune_folder(paths().log_dir, max_age);
}

StepLogger::StepLogger(std::shared_ptr<spdlog::logger> logger) : m_logger(std::move(logger)) {}

void StepLogger::step(const std::string &name, const std::optional<std::string> &next_expected)
{
    ++m_counter;
    char number[16];
    std::snprintf(number, sizeof number, "%03d", m_counter);
    std::string message = std::string("[STEP ") + number + "] OK: " + name;
    if (next_expected)
        message += " | next=" + *next_expected;
    m_logger->info(message);
}

void StepLogger::fail(const std::string &name, const std::exception &failure)
{
    char number[16];
    // The counter does not advance here: a failure after step 2 is written as 003, and so is the
    // next step().
    std::snprintf(number, sizeof number, "%03d", m_counter + 1);
    m_logger->error(std::string("[STEP ") + number + "] FAILED: " + name + ": " + failure.what());
}

} // namespace quorrin
