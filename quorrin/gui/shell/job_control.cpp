#include "quorrin/gui/shell/job_control.h"

#include "quorrin/engine/core/jobs.h"
#include "quorrin/gui/shell/tab_page.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QLabel>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace quorrin {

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
        delete job;
        return;
    }
    if (m_job)
        m_job->deleteLater();
    m_job = job;
    job->setParent(this);
    m_stop_requested = false;
    m_failed = false;
    m_failure.clear();

    if (m_button) {
        m_button->setText(m_texts.stop);
        apply_button_icon(m_button, m_texts.stop_icon);
    }
    m_page->set_app_busy(true, m_button);
    if (m_log)
        connect(job->signals(), &JobSignals::log, m_log, &LogPanel::append_line);
    connect(job->signals(), &JobSignals::failed, this, &JobControl::on_failed);
    connect(job->signals(), &JobSignals::finished, this, &JobControl::on_finished);
    job->start();
}

void JobControl::stop()
{
    if (!running() || m_stop_requested)
        return;
    m_stop_requested = true;
    if (m_log && !m_texts.stop_requested.isEmpty())
        m_log->append_line(m_texts.stop_requested);
    m_job->stop();
    // Inside a window the busy lock does this too; a page on its own still shows it.
    show_stopping(m_button);
}

void JobControl::on_failed(const QString &text)
{
    // failed always comes just before finished, which ends the run.
    m_failed = true;
    m_failure = failure_message(text);
}

void JobControl::on_finished(const QVariant &result)
{
    end_run();
    // A stop may also come from elsewhere (the window stops every job before it closes): the job's
    // own flag tells.
    const bool was_stopped = m_stop_requested || (m_job && m_job->cancel_flag().is_set());
    if (m_failed && was_stopped) {
        if (m_log)
            m_log->append_line(QString::fromUtf16(STOPPED_TEXT) + u'.');
        if (m_status)
            m_status->setText(QString::fromUtf16(STOPPED_TEXT));
        Q_EMIT stopped();
    } else if (m_failed) {
        if (m_log)
            m_log->append_line(u"ERROR: "_s + m_failure);
        if (m_status)
            m_status->setText(u"Failed: "_s + m_failure);
        Q_EMIT failed(m_failure);
    } else {
        Q_EMIT succeeded(result);
    }
}

void JobControl::end_run()
{
    m_page->set_app_busy(false);
    if (m_button) {
        m_button->setEnabled(true);
        m_button->setText(m_texts.action);
        apply_button_icon(m_button, m_texts.action_icon);
    }
}

} // namespace quorrin
