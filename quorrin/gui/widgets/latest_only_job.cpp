#include "quorrin/gui/widgets/latest_only_job.h"

#include <utility>

namespace quorrin {

LatestOnlyJob::LatestOnlyJob(const QString &name, int delay_ms, QObject *parent) : QObject(parent), m_name(name)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(delay_ms);
    connect(&m_timer, &QTimer::timeout, this, &LatestOnlyJob::start_pending);
}

LatestOnlyJob::~LatestOnlyJob()
{
    m_timer.stop();
    m_pending.reset();
    if (m_job && m_job->running()) {
        m_job->stop();
        m_job->wait(STOP_WAIT_MS);
    }
}

void LatestOnlyJob::request(JobFunction fn)
{
    m_pending = std::move(fn);
    // The running job's result is stale now; stopping it frees the way sooner.
    if (m_job && m_job->running())
        m_job->stop();
    m_timer.start();
}

void LatestOnlyJob::request_now(JobFunction fn)
{
    m_pending = std::move(fn);
    if (m_job && m_job->running())
        m_job->stop();
    m_timer.stop();
    start_pending();
}

bool LatestOnlyJob::busy() const
{
    // A job counts until its result has been handled here, not only while its thread runs.
    return m_pending.has_value() || m_in_flight;
}

void LatestOnlyJob::start_pending()
{
    // A running job finishes first; on_finished then starts the waiting request.
    if (!m_pending || (m_job && m_job->running()))
        return;
    if (m_job)
        m_job->deleteLater();
    TabJob *job = new TabJob(m_name, std::move(*m_pending), this);
    m_job = job;
    m_pending.reset();
    m_in_flight = true;
    m_failure.clear();
    // A report of an earlier job that was already on its way when this one started is stale.
    connect(job->signals(), &JobSignals::failed, this, [this, job](const QString &text) {
        if (m_job == job)
            m_failure = failure_message(text);
    });
    connect(job->signals(), &JobSignals::finished, this, [this, job](const QVariant &result) {
        if (m_job == job)
            on_finished(result);
    });
    m_job->start();
}

void LatestOnlyJob::on_finished(const QVariant &result)
{
    m_in_flight = false;
    if (m_pending) {
        // Superseded: drop this result; the newer request starts now unless it still waits for its pause.
        if (!m_timer.isActive())
            start_pending();
        return;
    }
    if (!m_failure.isEmpty())
        Q_EMIT failed(std::exchange(m_failure, QString()));
    Q_EMIT result_ready(result);
}

} // namespace quorrin
