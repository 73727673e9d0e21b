#pragma once

// Background work that only the newest request matters for: previews and probes that follow what the
// user types. A request waits until the requests pause for the delay, then runs as a TabJob; a request
// made meanwhile replaces the waiting one and asks the running one to stop. Only one job runs at a
// time, and only the outcome of the newest request is delivered (its result, or its failure before
// an invalid result); the outcomes of replaced requests are dropped.
//
// Destroying it (with its owner) drops a waiting request, stops the running job and waits up to
// STOP_WAIT_MS for its thread to end, so that a closed tab leaves no grab or probe behind it.
//
//     m_preview = new LatestOnlyJob(u"grab_preview"_s, 300, this);
//     connect(m_preview, &LatestOnlyJob::result_ready, this, &MyTab::show_preview);
//     m_preview->request([video](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
//         return QVariant::fromValue(grab_video_frame(video, 0.0, &cancel));
//     });

#include "quorrin/engine/core/jobs.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <optional>

namespace quorrin {

class LatestOnlyJob : public QObject {
    Q_OBJECT
public:
    // name names the worker thread ("QRN-" + name); delay_ms is the pause the requests wait for.
    LatestOnlyJob(const QString &name, int delay_ms, QObject *parent = nullptr);
    ~LatestOnlyJob() override;

    // Longest wait of the destructor for a running job; a job still running then is left to end on
    // its own (its result is dropped).
    static constexpr int STOP_WAIT_MS = 5000;

    // Schedules fn after the pause (at once with delay_ms 0), replacing a request still waiting.
    void request(JobFunction fn);
    // As request, without waiting for a pause (a load the user asked for as a whole, not a keystroke).
    void request_now(JobFunction fn);
    // True while a request waits or runs.
    bool busy() const;

Q_SIGNALS:
    // The newest request's function failed: its message (failure_message of the job's text), just
    // before result_ready with an invalid result. A failure is never only in a log.
    void failed(const QString &message);
    // The newest request's result (invalid when its function failed or returned nothing).
    void result_ready(const QVariant &result);

private:
    void start_pending();
    void on_finished(const QVariant &result);

    QString m_name;
    QTimer m_timer;
    std::optional<JobFunction> m_pending;
    QPointer<TabJob> m_job;
    bool m_in_flight = false; // the current job's result has not been handled yet
    QString m_failure;        // of the current job, until its result is handled
};

} // namespace quorrin
