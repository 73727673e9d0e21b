#include "quorrin/engine/core/jobs.h"

#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace detail {

// What a job shares with its worker threads. The worker never touches the TabJob or its JobSignals
// directly: it posts each report to JobSignals' thread while holding the mutex, and the TabJob clears
// target under the same mutex when it goes away. Reports already posted then die with JobSignals
// (Qt drops the pending events of a deleted object), so a late result never reaches a closed tab.
struct JobState {
    std::mutex mutex;
    std::condition_variable ended; // notified under mutex when running goes false
    JobSignals *target = nullptr;
    bool running = false;
    CancelFlag cancel;
    JobFunction fn;
    QString name;

    // Queues emit(target) on the target's thread; the caller holds mutex.
    template <typename Emit> void post_locked(Emit emit)
    {
        if (!target)
            return;
        JobSignals *receiver = target;
        QMetaObject::invokeMethod(
            receiver, [receiver, emit = std::move(emit)] { emit(receiver); }, Qt::QueuedConnection);
    }

    template <typename Emit> void post(Emit emit)
    {
        std::lock_guard lock(mutex);
        post_locked(std::move(emit));
    }
};

} // namespace detail

namespace {

using detail::JobState;

struct Registry {
    std::mutex mutex;
    std::set<std::shared_ptr<JobState>> running;
};

Registry &registry()
{
    static auto *instance = new Registry; // outlives every worker thread
    return *instance;
}

void run_job(const std::shared_ptr<JobState> &state)
{
    const LogFn log = [state](const QString &line) { state->post([line](JobSignals *s) { Q_EMIT s->log(line); }); };
    const ProgressFn progress = [state](int percent, const QString &text) {
        state->post([percent, text](JobSignals *s) { Q_EMIT s->progress(percent, text); });
    };

    QVariant result;
    std::optional<QString> failure;
    try {
        result = state->fn(state->cancel, log, progress);
    } catch (const std::exception &e) {
        const std::string trace = describe_exception(e);
        failure = qs(e.what()) + u"\n\n"_s + qs(trace);
        log_exception(get_logger("jobs"), "Job " + u8(state->name) + " failed: " + e.what(), e);
    } catch (...) {
        failure = u"unknown exception\n\n"_s + qs(describe_current_exception());
        get_logger("jobs")->error("Job {} failed with an unknown exception", state->name);
    }

    {
        // running goes false in the same step as finished is queued: whoever sees the job idle can
        // rely on its finished being ahead of anything a new run reports.
        std::lock_guard lock(state->mutex);
        if (failure)
            state->post_locked([text = *failure](JobSignals *s) { Q_EMIT s->failed(text); });
        state->running = false;
        state->post_locked(
            [value = failure ? QVariant() : std::move(result)](JobSignals *s) { Q_EMIT s->finished(value); });
        {
            // Leaves the count in the same step, so that whoever waited for the run sees it gone.
            Registry &r = registry();
            std::lock_guard registry_lock(r.mutex);
            r.running.erase(state);
        }
        state->ended.notify_all();
    }
}

} // namespace

TabJob::TabJob(PrivateTag, const QString &name, JobFunction fn, QObject *parent)
    : QObject(parent), m_name(name), m_signals(new JobSignals(this)), m_state(std::make_shared<JobState>())
{
    m_state->fn = std::move(fn);
    m_state->name = name;
    m_state->target = m_signals;
}

TabJob::~TabJob()
{
    std::lock_guard lock(m_state->mutex);
    m_state->target = nullptr;
}

QString TabJob::thread_name() const
{
    return u"QRN-"_s + m_name;
}

CancelFlag &TabJob::cancel_flag()
{
    return m_state->cancel;
}

bool TabJob::running() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

void TabJob::start()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->running)
            return;
        m_state->running = true;
    }
    m_state->cancel.clear();
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        r.running.insert(m_state);
    }
    try {
        // Detached: the process never waits for a job (see exit_now_if_jobs_running). The state is
        // shared with the thread, so it outlives this TabJob if need be.
        start_app_thread(u8(thread_name()), [state = m_state] { run_job(state); }).detach();
    } catch (...) {
        {
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            r.running.erase(m_state);
        }
        std::lock_guard lock(m_state->mutex);
        m_state->running = false;
        throw;
    }
}

void TabJob::stop()
{
    m_state->cancel.set();
}

bool TabJob::wait(int timeout_ms) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->ended.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                   [this] { return !m_state->running; });
}

QString failure_message(const QString &failed_text)
{
    const qsizetype end = failed_text.indexOf(u"\n\n"_s);
    return end < 0 ? failed_text : failed_text.left(end);
}

ProgressFn step_progress(const ProgressFn &progress, int from, int to, const QString &prefix)
{
    if (!progress)
        return {};
    return [progress, from, to, prefix](int percent, const QString &text) {
        const int clamped = std::clamp(percent, 0, 100);
        progress(from + (to - from) * clamped / 100, prefix + u": "_s + text);
    };
}

int running_job_count()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return int(r.running.size());
}

void exit_now_if_jobs_running(int exit_code)
{
    int count = 0;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto &state : r.running)
            state->cancel.set();
        count = int(r.running.size());
    }
    if (count == 0)
        return;
    auto logger = get_logger();
    logger->info("Exiting without waiting for {} running job(s).", count);
    logger->flush();
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

} // namespace quorrin
