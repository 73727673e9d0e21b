// Running: Run Scenario and Resume, each in a TabJob with its own JobControl, the run's progress and
// end, and the hand-over of a finished run's clips to Encode Merge through the window.
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>

using namespace Qt::StringLiterals;

namespace quorrin {

bool ScenariosTab::running() const
{
    return m_control->running() || m_resume_control->running();
}

void ScenariosTab::refresh_resume()
{
    // Until the answer comes, nothing to resume: a button left enabled could start a stale checkpoint.
    m_resume_checkpoint.clear();
    if (!running())
        m_resume->setEnabled(false);
    m_unfinished_run->request([project = m_project](CancelFlag &, const LogFn &, const ProgressFn &) {
        return QVariant(unfinished_run_checkpoint(project));
    });
}

void ScenariosTab::resume_or_stop()
{
    if (m_resume_control->running()) {
        m_resume_control->stop();
        return;
    }
    if (m_resume_checkpoint.isEmpty())
        return;
    take_edits();
    m_progress->setValue(0);
    show_status(u"Resuming scenario..."_s);
    SettingsStore *settings = &store();
    m_render_progress->clear();
    auto *job = new TabJob(u"resume_scenario"_s, [project = m_project, checkpoint = m_resume_checkpoint, settings,
                                                  options = m_runner_options, live = m_render_progress->sink()](
                                                     CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
        ScenarioRunner runner(*settings, options);
        return runner.resume(project, checkpoint,
                             {.cancel = &cancel, .log = log, .progress = progress, .render_progress = live});
    });
    connect(job->signals(), &JobSignals::progress, this, &ScenariosTab::on_run_progress);
    m_resume_control->start(job);
}

void ScenariosTab::run_or_stop()
{
    if (running()) {
        m_control->stop();
        return;
    }
    save_scenario_file();
    if (m_project.current_path.isEmpty())
        return; // the save failed and said why
    m_progress->setValue(0);
    show_status(u"Starting scenario..."_s);
    SettingsStore *settings = &store();
    m_render_progress->clear();
    auto *job = new TabJob(u"run_scenario"_s, [project = m_project, settings, options = m_runner_options,
                                               live = m_render_progress->sink()](CancelFlag &cancel, const LogFn &log,
                                                                                 const ProgressFn &progress) {
        ScenarioRunner runner(*settings, options);
        return runner.run(project, {.cancel = &cancel, .log = log, .progress = progress, .render_progress = live});
    });
    connect(job->signals(), &JobSignals::progress, this, &ScenariosTab::on_run_progress);
    m_control->start(job);
}

void ScenariosTab::on_run_progress(int percent, const QString &text)
{
    m_progress->setValue(percent);
    show_status(text);
}

void ScenariosTab::on_run_failed(const QString &message)
{
    // The log has the whole message; the status line shows its first line (validation lists several).
    const QString first = message.section(u'\n', 0, 0).trimmed();
    show_status(u"Failed: "_s + (first.isEmpty() ? u"Unknown scenario error"_s : first));
}

void ScenariosTab::on_run_succeeded(const QVariant &result)
{
    if (!result.canConvert<ScenarioRunResult>())
        return;
    const auto run = result.value<ScenarioRunResult>();
    m_progress->setValue(100);
    show_status(u"Scenario complete"_s);
    m_log->append_line(u"Scenario complete: "_s + run.metadata_path);
    if (m_project.play_sound_at_end)
        QApplication::beep();
    if (m_project.run_encode_after)
        hand_over_to_encode_merge(run);
}

void ScenariosTab::hand_over_to_encode_merge(const ScenarioRunResult &result)
{
    const QString folder = encode_handover_folder(result);
    if (folder.isEmpty()) {
        m_log->append_line(u"Run encode tab after scenario skipped: no joined output folder is available."_s);
        return;
    }
    // Encode Merge merges this run's clips at the scenario's size and rate; the scenario's name is the
    // title only when Encode Merge has none it would accept. Music, brand and intro stay the user's.
    const RouteRequest request{.kind = RouteRequest::Kind::MergeClips,
                               .path = folder,
                               .size = QSize(m_project.width, m_project.height),
                               .fps = double(m_project.fps),
                               .title = m_project.name,
                               .start = true};
    if (!route_to(u"encode_merge"_s, request))
        m_log->append_line(u"Run encode tab after scenario skipped: Encode/Merge tab was not found."_s);
}

} // namespace quorrin
