/*
 * Drives one job at a time for a page and shows its course on the button, status line, bar and
 * log. start resets the run's flags, connects the job's signals and only then starts it; progress
 * and log lines update the widgets while it runs. A failure is first only stored, and the finished
 * handler then picks one of three endings from the stored failure and the stop flags. The stop
 * flag also keeps late progress and log texts off the status line.
 */
#include "quorrin/gui/shell/job_control.h"

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/tab_page.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace quorrin {

QProgressBar *make_progress_bar(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setObjectName(u"progress"_s);
    bar->setRange(0, 100);
    bar->setValue(0);
    return bar;
}

JobControl::Texts JobControl::status_line_texts(const QString &action, const QString &action_icon)
{
    // The stop label and icon keep their defaults, and stop_requested stays empty, so pressing
    // Stop logs no extra line.
    return {.action = action, .action_icon = action_icon, .log_in_status = true};
}

// The page is held by a plain pointer because it owns this control; the widgets can go earlier, so
// they sit in QPointers that turn null and are tested before use.
JobControl::JobControl(TabPage *page, QPushButton *button, QLabel *status, LogPanel *log, Texts texts)
    : QObject(page), m_page(page), m_button(button), m_status(status), m_log(log), m_texts(std::move(texts))
{
}

JobControl::~JobControl()
{
    // Only the job is touched here: the page's widgets may already be gone.
    if (m_job && m_job->running()) {
        m_job->stop();
        m_job->wait(STOP_WAIT_MS);
    }
}

bool JobControl::running() const
{
    return m_job && m_job->running();
}

void JobControl::start(TabJob *job)
{
    if (!job)
        return;
    if (running()) {
        // start owns the job from the moment of the call, so a refused one must be deleted here or
        // it would leak.
        delete job;
        return;
    }
    // Deleted later, not at once, because start may be called from a handler of the old job's own
    // signals, and the sender must outlive that handler.
    if (m_job)
        m_job->deleteLater();
    m_job = job;
    job->setParent(this);
    // Cleared before the job can signal, so the last run's stop or failure cannot decide how this
    // one ends.
    m_stop_requested = false;
    m_failed = false;
    m_failure.clear();

    if (m_button) {
        m_button->setText(m_texts.stop);
        apply_button_icon(m_button, m_texts.stop_icon);
    }
    m_page->set_app_busy(true, m_button);
    if (m_progress) {
        m_progress->setValue(0);
        if (m_status)
            m_status->setText(u"Processing..."_s);
        // Connected only when a bar was set before the start. With this as context, the handler
        // runs in the control's thread and is disconnected when the control goes.
        connect(job->signals(), &JobSignals::progress, this, [this](int percent, const QString &text) {
            if (m_progress)
                m_progress->setValue(percent);
            // "Stopping…" stays until the run has ended.
            if (m_status && !m_stop_requested)
                m_status->setText(text);
        });
    }
    // Without a status line the log lines fall back to the log panel, if there is one.
    if (m_texts.log_in_status && m_status) {
        connect(job->signals(), &JobSignals::log, this, [this](const QString &line) {
            if (line.startsWith(u"Running: "_s)) {
                get_logger("jobs")->debug("{}", u8(line));
                return;
            }
            if (m_status && !m_stop_requested)
                m_status->setText(line);
        });
    } else if (m_log)
        connect(job->signals(), &JobSignals::log, m_log, &LogPanel::append_line);
    connect(job->signals(), &JobSignals::failed, this, &JobControl::on_failed);
    connect(job->signals(), &JobSignals::finished, this, &JobControl::on_finished);
    // Started last, so that even a job that ends at once finds its handlers connected.
    job->start();
}

void JobControl::stop()
{
    // A second press during the same run ends here, so the request is logged and passed on once.
    if (!running() || m_stop_requested)
        return;
    // Set before the texts below, because progress and log handlers test it before they write to
    // the status line.
    m_stop_requested = true;
    if (!m_texts.stop_requested.isEmpty() && m_log)
        m_log->append_line(m_texts.stop_requested);
    // Said at once: ending ffmpeg and removing the run's files can take seconds.
    if (m_status)
        m_status->setText(QString::fromUtf16(STOPPING_TEXT));
    m_job->stop();
    // Inside a window the busy lock does this too; a page on its own still shows it.
    show_stopping(m_button);
}

bool JobControl::stop_if_running()
{
    if (!running())
        return false;
    stop();
    return true;
}

void JobControl::show_progress_in(QProgressBar *bar)
{
    m_progress = bar;
}

void JobControl::on_failed(const QString &text)
{
    // failed always comes just before finished, which ends the run.
    m_failed = true;
    // Only stored: whether this counts as a failure or a stop is decided in on_finished.
    m_failure = failure_message(text);
}

void JobControl::on_finished(const QVariant &result)
{
    // Must come before the signals below: a slot may start the next run at once, and a later
    // end_run would release that run's lock and relabel its Stop button.
    end_run();
    // A stop may also come from elsewhere (the window stops every job before it closes): the job's
    // own flag tells.
    const bool was_stopped = m_stop_requested || (m_job && m_job->cancel_flag().is_set());
    // Both are needed for "Stopped": a job that still returned its result after a stop request has
    // m_failed false and ends in succeeded.
    if (m_failed && was_stopped) {
        if (m_log)
            m_log->append_line(QString::fromUtf16(STOPPED_TEXT) + u'.');
        if (m_status)
            m_status->setText(QString::fromUtf16(STOPPED_TEXT));
        if (m_progress)
            m_progress->setValue(0);
        Q_EMIT stopped();
    } else if (m_failed) {
        if (m_log)
            m_log->append_line(u"ERROR: "_s + m_failure);
        if (m_status)
            m_status->setText(u"Failed: "_s + m_failure);
        if (m_progress)
            m_progress->setValue(0);
        Q_EMIT failed(m_failure);
    } else {
        // A job that returns nothing gives an invalid QVariant, and the bar then stays at its last
        // percent.
        if (m_progress && result.isValid())
            m_progress->setValue(100);
        Q_EMIT succeeded(result);
    }
}

void JobControl::end_run()
{
    m_page->set_app_busy(false);
    if (m_button) {
        // Undoes the disabling done when Stop was pressed; without it the button could not start
        // another run.
        m_button->setEnabled(true);
        m_button->setText(m_texts.action);
        apply_button_icon(m_button, m_texts.action_icon);
    }
}

} // namespace quorrin
