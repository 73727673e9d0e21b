#pragma once

// The base of a tab whose one action button runs one pipeline of its section in a TabJob: below the
// tab's own controls, the action button (which doubles as Stop), a progress bar, a status line and a
// log panel, driven by a JobControl. What differs per tab comes through the hooks:
//
//     class MyTab : public PipelineTab {
//         void write_controls() override;                            // controls -> section
//         std::optional<QString> refusal(const ordered_json &section) const override;
//         JobFunction pipeline(const ordered_json &section) const override;
//     };
//     MyTab::MyTab(...) : PipelineTab(store, keys::my_tab::SECTION, parent)
//     {
//         ... build the controls, then m_process = make_button(...); layout->addWidget(m_process);
//         add_run_widgets(layout, {.action = u"Process"_s, .action_icon = u"play"_s, ...});
//     }
//
// A run: on_process saves the section, refuses a problem with one status line before any work starts,
// and otherwise runs the pipeline on the section as saved; progress moves the bar and the status; a
// returned path reads "Complete: {path}" (native separators). Stop, failure and the busy lock are
// JobControl's (see there).

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QVariant>

#include <optional>
#include <string_view>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quorrin {

class LogPanel;

class PipelineTab : public TabPage {
    Q_OBJECT
public:
    QPushButton *process_button() const { return m_process; }
    LogPanel *log_panel() const { return m_log; }
    QLabel *status_label() const { return m_status; }
    // True while a run's job is working.
    bool running() const;

public Q_SLOTS:
    // Starts a run, or asks the running one to stop.
    void on_process();
    // Writes every control into the tab's section and saves the settings file; a file that cannot be
    // written is reported in the log ("ERROR: ...") and tried again at the next change.
    void save_state();

protected:
    // section is the tab's settings section (its tab id), which the runs read.
    PipelineTab(SettingsStore &store, std::string_view section, QWidget *parent);

    // Adds the progress bar ("progress"), status line ("status", "Ready" at first) and log panel
    // ("log", taking the spare height) to layout, and the job control of m_process, which must exist.
    // With log_completion the "Complete: ..." line of a finished run goes to the log panel too.
    void add_run_widgets(QVBoxLayout *layout, JobControl::Texts texts, bool log_completion = false);

    // Writes every control into the section, without saving the file.
    virtual void write_controls() = 0;
    // Why a run of section must not start (one line for the status), or nothing.
    virtual std::optional<QString> refusal(const ordered_json &section) const = 0;
    // The job function that runs the pipeline on section and returns the finished file's path.
    virtual JobFunction pipeline(const ordered_json &section) const = 0;
    // Called when a run has passed the checks, just before its job starts.
    virtual void on_run_starting() {}

    QPushButton *m_process = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    LogPanel *m_log = nullptr;
    JobControl *m_control = nullptr;

private:
    void on_job_succeeded(const QVariant &result);

    std::string_view m_section;
    bool m_log_completion = false;
};

} // namespace quorrin
