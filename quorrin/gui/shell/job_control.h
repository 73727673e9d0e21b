#pragma once

// The calling contract of a tab's user-started job in one place, so that every tab behaves alike:
//
//     m_control = new JobControl(this, m_process, m_status, m_log,
//                                {.action = u"Process"_s, .action_icon = u"play"_s,
//                                 .stop_requested = u"Stop requested. Cleaning up..."_s});
//     connect(m_control, &JobControl::succeeded, this, &MyTab::show_result);
//
//     void MyTab::on_process()                         // the action button, which doubles as Stop
//     {
//         if (m_control->running()) { m_control->stop(); return; }
//         InputChecks checks = ...;                    // refuse mistakes before any work starts
//         if (checks.failed()) { show_refusal(m_status, m_log, checks.problem()); return; }
//         auto *job = new TabJob(QRN_JOB(...));
//         connect(job->signals(), &JobSignals::progress, this, &MyTab::on_progress);
//         m_control->start(job);
//     }
//
// start() relabels the button "Stop" (stop icon), takes the window's busy lock with the button left
// usable, sends the job's log lines to the log panel (or the status line, see Texts::log_in_status)
// and starts the job. Pressing Stop asks the job to stop; the button and the status line then read
// "Stopping…" at once (later progress does not overwrite it) and the button is disabled until the job
// has ended. When the run ends the lock is released, the button restored, and exactly one of these
// follows:
//   - the job was stopped (here, or by the window before it closes) and did not return a result:
//     status "Stopped", log "Stopped.", bar back at 0, stopped();
//   - it failed: status "Failed: {message}", log "ERROR: {message}", bar back at 0, failed(message).
//     Only the message is shown; the failure's type and call stack are in the debug log;
//   - it returned: the bar at 100 when it returned a value, then succeeded(result) (an invalid
//     QVariant when the function returns nothing); what to show is the tab's business.
// So every end leaves bar and status final: no run ever leaves a half-full bar under a step's text.
//
// A page destroyed while its job runs (the control goes with it) stops the job and waits up to
// STOP_WAIT_MS for it to clean up and end; none of the signals above follow.

#include "quorrin/engine/core/jobs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quorrin {

class LogPanel;
class TabPage;

// The progress bar of a tab's runs, for JobControl::show_progress_in: named "progress", 0..100, at 0.
QProgressBar *make_progress_bar(QWidget *parent);

class JobControl : public QObject {
    Q_OBJECT
public:
    struct Texts {
        QString action;      // the button's text while idle, for example "Process"
        QString action_icon; // its icon while idle, for example "play"
        QString stop = QStringLiteral("Stop");
        QString stop_icon = QStringLiteral("stop");
        QString stop_requested; // logged when Stop is pressed; nothing when empty
        // For a tab without a log panel: the job's log lines are shown in the status line instead,
        // except the runner's "Running: {command}" lines, which are commands rather than sentences
        // and go to the debug log.
        bool log_in_status = false;
    };

    // The texts of a tab without a log panel, whose runs report in the status line: the button reads
    // action (with action_icon) while idle.
    static Texts status_line_texts(const QString &action, const QString &action_icon);

    // status and log may be null. The control is a child of page.
    JobControl(TabPage *page, QPushButton *button, QLabel *status, LogPanel *log, Texts texts);
    ~JobControl() override;

    // Longest wait of the destructor for a running job; a job still running then is left to end on
    // its own.
    static constexpr int STOP_WAIT_MS = 5000;

    bool running() const;
    // Stop was pressed during the current (or last) run.
    bool stop_requested() const { return m_stop_requested; }
    // The current or last run's job, or null.
    TabJob *job() const { return m_job; }

    // Takes job (it becomes a child of this control; the previous one is deleted later) and starts
    // it as described above. Does nothing but delete job while a run is going.
    void start(TabJob *job);
    // Asks the running job to stop; nothing when idle.
    void stop();
    // The action button's press: asks a running job to stop and returns true; false when idle (the
    // caller then starts a run).
    bool stop_if_running();
    // From the next start on, bar and the status line follow the job's progress (the percent and the
    // text); a run starts at 0 with the status "Processing...", and one that returns a non-empty text
    // ends at 100 before succeeded.
    void show_progress_in(QProgressBar *bar);

Q_SIGNALS:
    void succeeded(const QVariant &result);
    void failed(const QString &message);
    void stopped();

private:
    void on_failed(const QString &text);
    void on_finished(const QVariant &result);
    void end_run();

    TabPage *m_page;
    QPointer<QPushButton> m_button;
    QPointer<QLabel> m_status;
    QPointer<LogPanel> m_log;
    QPointer<QProgressBar> m_progress;
    Texts m_texts;
    QPointer<TabJob> m_job;
    bool m_stop_requested = false;
    bool m_failed = false;
    QString m_failure;
};

} // namespace quorrin
