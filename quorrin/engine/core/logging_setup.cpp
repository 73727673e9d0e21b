#include "quorrin/engine/core/logging_setup.h"

#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// ---- formats ---------------------------------------------------------------------------------

class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
        }
    }
};

// The source line of the call, 0 when the call site did not give one (spdlog's own %# writes
// nothing then, which would leave "quorrin: message").
class SourceLineFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        const std::string line = std::to_string(msg.source.empty() ? 0 : msg.source.line);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SourceLineFlag>(); }
};

constexpr auto SESSION_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%W] %v";
constexpr auto DEBUG_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%W] %n:%N %v";

std::unique_ptr<spdlog::formatter> make_formatter(const char *pattern)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('W').add_flag<SourceLineFlag>('N').set_pattern(pattern);
    return formatter;
}

// ---- sinks -----------------------------------------------------------------------------------

// A log file opened through Qt (Unicode paths on every platform). Each record is written and
// flushed whole, so a crash loses nothing that was logged before it.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FileSink(const QString &path, bool truncate) : m_file(path)
    {
        const QIODevice::OpenMode mode = QIODevice::WriteOnly | (truncate ? QIODevice::Truncate : QIODevice::Append);
        if (!m_file.open(mode))
            throw Error(u"Could not open the log file "_s + QDir::toNativeSeparators(path) + u": "_s +
                        m_file.errorString());
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        m_file.write(text.data(), qint64(text.size()));
        m_file.flush();
    }
    void flush_() override { m_file.flush(); }

private:
    QFile m_file;
};

// The one sink of every quorrin logger. It hands each record to the current log files; swapping
// them here (instead of in each logger) is what lets loggers made before set-up, even during static
// initialisation, reach the files, and keeps the swap safe while other threads log. The file formats
// are fixed: pattern changes from outside are ignored.
class DispatchSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg &msg) override
    {
        std::lock_guard lock(m_mutex);
        for (const auto &target : m_targets) {
            if (target->should_log(msg.level))
                target->log(msg);
        }
    }
    void flush() override
    {
        std::lock_guard lock(m_mutex);
        for (const auto &target : m_targets)
            target->flush();
    }
    void set_pattern(const std::string &) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void set_targets(std::vector<std::shared_ptr<spdlog::sinks::sink>> targets)
    {
        std::vector<std::shared_ptr<spdlog::sinks::sink>> previous;
        {
            std::lock_guard lock(m_mutex);
            previous.swap(m_targets);
            m_targets = std::move(targets);
        }
        // previous files close here, outside the lock
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> m_targets;
};

struct LoggingState {
    std::mutex mutex;
    std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
    std::map<std::string, std::shared_ptr<Logger>> loggers;
    QString session_path;
};

LoggingState &state()
{
    // Never destroyed: threads and static destructors may still log while the process ends.
    static auto *instance = new LoggingState;
    return *instance;
}

} // namespace

std::shared_ptr<Logger> get_logger(const std::string &component)
{
    const std::string name = component.empty() ? std::string("quorrin") : "quorrin." + component;
    LoggingState &s = state();
    std::lock_guard lock(s.mutex);
    if (auto found = s.loggers.find(name); found != s.loggers.end())
        return found->second;
    auto logger = std::make_shared<Logger>(name, s.dispatch);
    logger->set_level(spdlog::level::trace); // the files choose what they keep
    s.loggers.emplace(name, logger);
    try {
        spdlog::register_logger(logger); // lets spdlog::get find it too
    } catch (const spdlog::spdlog_ex &) {
        // Someone registered that name with spdlog directly; get_logger's answer is still ours.
    }
    return logger;
}

QString session_log_name(const QDateTime &start_time)
{
    return u"quorrin_"_s + start_time.toString(u"yyyy-MM-dd_HH-mm-ss"_s) + u".log"_s;
}

QString session_log_path()
{
    LoggingState &s = state();
    std::lock_guard lock(s.mutex);
    return s.session_path;
}

std::shared_ptr<Logger> configure_logging()
{
    return configure_logging(QDateTime::currentDateTime());
}

std::shared_ptr<Logger> configure_logging(const QDateTime &start_time)
{
    // Pruning first, so that the count never includes this start's files.
    const int pruned = prune_old_logs();
    ensure_resource_dirs();
    const QDir log_dir(paths().log_dir);
    const QString session_path = log_dir.filePath(session_log_name(start_time));
    const QString debug_path = log_dir.filePath(u"latest-debug.log"_s);

    auto session = std::make_shared<FileSink>(session_path, false);
    session->set_level(spdlog::level::info);
    session->set_formatter(make_formatter(SESSION_PATTERN));
    auto debug = std::make_shared<FileSink>(debug_path, true);
    debug->set_level(spdlog::level::debug);
    debug->set_formatter(make_formatter(DEBUG_PATTERN));

    LoggingState &s = state();
    s.dispatch->set_targets({session, debug});
    {
        std::lock_guard lock(s.mutex);
        s.session_path = session_path;
    }

    auto logger = get_logger();
    QRN_LOG_INFO(logger, "Quorrin session started.");
    QRN_LOG_INFO(logger, "Pruned {} log file(s) older than four hours.", pruned);
    QRN_LOG_INFO(logger, "Log file: {}", QDir::toNativeSeparators(session_path));
    QRN_LOG_INFO(logger, "Debug log: {}", QDir::toNativeSeparators(debug_path));
    return logger;
}

namespace {

void log_qt_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    spdlog::level::level_enum level = spdlog::level::warn;
    switch (type) {
    case QtDebugMsg:
        level = spdlog::level::debug;
        break;
    case QtInfoMsg:
        level = spdlog::level::info;
        break;
    case QtWarningMsg:
        level = spdlog::level::warn;
        break;
    case QtCriticalMsg:
        level = spdlog::level::err;
        break;
    case QtFatalMsg:
        level = spdlog::level::critical;
        break;
    }
    // Qt names the call site only in builds that keep it; otherwise the record has no line.
    const spdlog::source_loc site =
        context.file ? spdlog::source_loc{context.file, context.line, context.function} : spdlog::source_loc{};
    static const auto logger = get_logger("qt");
    logger->log(site, level, "{}", message);
    if (type == QtFatalMsg)
        logger->flush();
}

} // namespace

void route_qt_messages_to_log()
{
    qInstallMessageHandler(log_qt_message);
}

void close_log_files()
{
    LoggingState &s = state();
    s.dispatch->set_targets({});
    std::lock_guard lock(s.mutex);
    s.session_path.clear();
}

void log_exception(const std::shared_ptr<spdlog::logger> &logger, const std::string &message,
                   const std::exception &failure, spdlog::level::level_enum level, LogSite site)
{
    std::string trace = describe_exception(failure);
    while (!trace.empty() && trace.back() == '\n')
        trace.pop_back();
    logger->log(site.source(), level, "{}\n{}", message, trace);
}

int prune_folder(const QString &folder, std::chrono::seconds max_age, const QDateTime &now)
{
    const QDateTime reference = now.isValid() ? now : QDateTime::currentDateTime();
    const QDateTime cutoff = reference.addSecs(-max_age.count());
    int deleted = 0;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // Links are left alone: what they point to is not ours to judge by age.
        if (!entry.isFile() || entry.isSymLink())
            continue;
        const QDateTime modified = entry.lastModified();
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

namespace {

std::string step_number(int value)
{
    char number[16];
    std::snprintf(number, sizeof number, "%03d", value);
    return number;
}

} // namespace

void StepLogger::step(const std::string &name, const std::optional<std::string> &next_expected)
{
    ++m_counter;
    std::string message = "[STEP " + step_number(m_counter) + "] OK: " + name;
    if (next_expected)
        message += " | next=" + *next_expected;
    QRN_LOG_INFO(m_logger, "{}", message);
}

void StepLogger::fail(const std::string &name, const std::exception &failure)
{
    log_exception(m_logger, "[STEP " + step_number(m_counter + 1) + "] FAILED: " + name + ": " + failure.what(),
                  failure);
}

} // namespace quorrin
