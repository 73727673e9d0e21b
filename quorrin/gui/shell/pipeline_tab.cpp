#include "quorrin/gui/shell/pipeline_tab.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

PipelineTab::PipelineTab(SettingsStore &store, std::string_view section, QWidget *parent)
    : TabPage(store, parent), m_section(section)
{
}

void PipelineTab::add_run_widgets(QVBoxLayout *layout, JobControl::Texts texts, bool log_completion)
{
    m_log_completion = log_completion;

    m_progress = make_progress_bar(this);
    layout->addWidget(m_progress);

    m_status = new QLabel(u"Ready"_s, this);
    m_status->setObjectName(u"status"_s);
    layout->addWidget(m_status);

    m_log = new LogPanel(this);
    m_log->setObjectName(u"log"_s);
    layout->addWidget(m_log, 1);

    m_control = new JobControl(this, m_process, m_status, m_log, std::move(texts));
    m_control->show_progress_in(m_progress);
    connect(m_control, &JobControl::succeeded, this, &PipelineTab::on_job_succeeded);
    connect(m_process, &QPushButton::clicked, this, &PipelineTab::on_process);
}

bool PipelineTab::running() const
{
    return m_control->running();
}

void PipelineTab::save_state()
{
    write_controls();
    try {
        store().save();
    } catch (const Error &e) {
        // The controls keep their values and the next change tries again; say why nothing was kept.
        m_log->append_line(u"ERROR: "_s + e.message());
    }
}

void PipelineTab::on_process()
{
    if (m_control->stop_if_running())
        return;
    save_state();
    // The run works from the section as it is now; the busy lock keeps the controls still meanwhile.
    const ordered_json section = store().get(m_section);
    // Mistakes are refused here, before a job starts or any file is written.
    if (const std::optional<QString> problem = refusal(section)) {
        show_refusal(m_status, m_log, *problem);
        return;
    }
    on_run_starting();
    m_control->start(new TabJob(u"run_pipeline"_s, pipeline(section)));
}

void PipelineTab::on_job_succeeded(const QVariant &result)
{
    const QString path = result.isValid() ? result.toString() : QString();
    if (path.isEmpty())
        return;
    const QString text = u"Complete: "_s + QDir::toNativeSeparators(path);
    m_status->setText(text);
    if (m_log_completion)
        m_log->append_line(text);
}

} // namespace quorrin
