#pragma once

// Background work of the tabs. A TabJob runs one plain function on its own thread; the function
// gets a cancel flag, a log callable and a progress callable and returns its result. Everything it
// reports arrives on the thread that created the job (the GUI thread) as the four signals of
// JobSignals, in the order it was reported:
//
//     log(text)                every call of the log callable
//     progress(percent, text)  every call of the progress callable
//     failed(text)             once, when the function throws: its message, a blank line, then
//                              type, message and call stack
//     finished(result)         exactly once per run, always last; an invalid QVariant after a
//                              failure or when the function returns nothing
//
// Usage in a tab (the job object is a child of the tab, so a closed tab never hears a late result):
//
//     m_job = new TabJob(u"run_pipeline"_s,
//                        [settings](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
//                            log(u"Encoding..."_s);
//                            for (int i = 0; i < 10 && !cancel.is_set(); ++i)
//                                progress(i * 10, u"Clip %1 of 10"_s.arg(i + 1));
//                            return QString(u"out.mp4"_s);   // any copyable type, or nothing
//                        },
//                        this);
//     connect(m_job->signals(), &JobSignals::log, m_log_panel, &LogPanel::append_line);
//     connect(m_job->signals(), &JobSignals::failed, this, &MyTab::on_failed);
//     connect(m_job->signals(), &JobSignals::finished, this, [this](const QVariant &result) {
//         if (result.isValid()) show_output(result.toString());
//     });
//     m_job->start();        // runs on the thread "QRN-run_pipeline"
//     ...
//     if (m_job && m_job->running()) m_job->stop();   // the Stop button: sets the flag, returns at once
//
// A job function that is a named function can be passed with QRN_JOB, which supplies its name:
//     m_job = new TabJob(QRN_JOB(run_pipeline), this);
//
// Tabs make a fresh job for every run; deleting the previous one (delete, deleteLater) is safe at any
// time, even while it still runs: its thread finishes on its own and its reports are dropped. An owner
// that goes away while its job runs should still stop it and wait() for it, so that no job thread
// outlives the owner's world (its installation paths, loggers and temporary files).
//
// The function must not touch widgets; it may read objects of the GUI thread that are safe to read
// (the settings store). Whatever it captures must stay valid while it runs: capture by value or
// through shared pointers, since the tab may be gone before the thread ends.

#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// The name and the function for TabJob's constructor: QRN_JOB(run_pipeline).
#define QRN_JOB(function) QStringLiteral(#function), function

namespace quorrin {

// Cooperative cancellation flag shared between a job and whoever may stop it. Thread-safe.
class CancelFlag {
public:
    void set() { m_set.store(true, std::memory_order_release); }
    void clear() { m_set.store(false, std::memory_order_release); }
    bool is_set() const { return m_set.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_set{false};
};

// One line of text for the job's log.
using LogFn = std::function<void(const QString &line)>;
// Whole percent (0..100) and a short text.
using ProgressFn = std::function<void(int percent, const QString &text)>;

// The job function in its stored form.
using JobFunction = std::function<QVariant(CancelFlag &cancel, const LogFn &log, const ProgressFn &progress)>;

namespace detail {
struct JobState;
}

// The signals of one TabJob. They are always delivered on the thread that created the job, in the
// order the job reported them, whatever connection type the receiver asks for.
class JobSignals : public QObject {
    Q_OBJECT
public:
    explicit JobSignals(QObject *parent = nullptr) : QObject(parent) {}

Q_SIGNALS:
    void log(const QString &text);
    void progress(int percent, const QString &text);
    void failed(const QString &text);
    void finished(const QVariant &result);
};

class TabJob : public QObject {
    Q_OBJECT
public:
    // name is the job function's name: the worker thread is called "QRN-" + name. fn returns any
    // copyable type (wrapped into the QVariant of finished), a QVariant, or nothing. Nothing starts
    // until start().
    template <typename Fn>
    TabJob(const QString &name, Fn &&fn, QObject *parent = nullptr)
        : TabJob(PrivateTag{}, name, to_job_function(std::forward<Fn>(fn)), parent)
    {
    }
    ~TabJob() override;

    QString name() const { return m_name; }
    // "QRN-" + name.
    QString thread_name() const;
    JobSignals *signals() const { return m_signals; }
    CancelFlag &cancel_flag();

    // True from start() until the run's function has returned or failed and its finished signal is
    // on its way (so a finished slot already sees false).
    bool running() const;
    // Does nothing while running; otherwise clears the cancel flag and starts a new worker thread.
    // The thread is a background thread: it never keeps the process from ending (see
    // exit_now_if_jobs_running).
    void start();
    // Sets the cancel flag and returns at once; the function decides when to stop.
    void stop();
    // Blocks the calling thread until the run's function has returned or failed (running() is false)
    // or timeout_ms has passed; true when no run is going any more. Processes no events: the run's
    // reports stay queued for the next turn of the event loop.
    bool wait(int timeout_ms) const;

    template <typename Fn> static JobFunction to_job_function(Fn &&fn)
    {
        using Result = std::invoke_result_t<Fn &, CancelFlag &, const LogFn &, const ProgressFn &>;
        if constexpr (std::is_void_v<Result>) {
            return [f = std::forward<Fn>(fn)](CancelFlag &c, const LogFn &l, const ProgressFn &p) mutable {
                f(c, l, p);
                return QVariant();
            };
        } else if constexpr (std::is_same_v<std::decay_t<Result>, QVariant>) {
            return [f = std::forward<Fn>(fn)](CancelFlag &c, const LogFn &l, const ProgressFn &p) mutable {
                return QVariant(f(c, l, p));
            };
        } else {
            return [f = std::forward<Fn>(fn)](CancelFlag &c, const LogFn &l, const ProgressFn &p) mutable {
                return QVariant::fromValue(f(c, l, p));
            };
        }
    }

private:
    struct PrivateTag {};
    TabJob(PrivateTag, const QString &name, JobFunction fn, QObject *parent);

    QString m_name;
    JobSignals *m_signals;
    std::shared_ptr<detail::JobState> m_state;
};

// The message of a failed() text, the part a user is shown: everything before the blank line that
// separates it from the type and call stack (which belong in the debug log). A text without that
// blank line is returned whole.
QString failure_message(const QString &failed_text);

// The progress callable of one step of a longer job: the step's own 0..100 is mapped onto from..to of
// the whole (truncated), and its text is shown after prefix and ": ". An empty progress gives an
// empty callable.
ProgressFn step_progress(const ProgressFn &progress, int from, int to, const QString &prefix);

// Number of job threads still running in the process.
int running_job_count();

// Called when the event loop has ended. With jobs still running it sets their cancel flags, flushes
// the logs and standard streams and ends the process at once with exit_code, without waiting for
// them and without running static destructors (the jobs may still use objects those would tear
// down). Returns normally when no job is running.
void exit_now_if_jobs_running(int exit_code);

} // namespace quorrin
