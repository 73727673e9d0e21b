#pragma once

// The editor panel of one scenario event in the Scenarios tab's event list. A source event gets its
// workflow, prompts and the list actions; a dependent event (continuing from the last frame of the event
// above) only a name and a delete button, and its arrows are disabled because it moves with its source.
// The panel edits its own copy of the event; to_event() hands the edited copy back.

#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QFrame>
#include <QImage>

#include <functional>
#include <vector>

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorrin {

class ScenarioEventWidget : public QFrame {
    Q_OBJECT
public:
    // What the panel's controls ask of the tab; each may be empty.
    struct Actions {
        std::function<void()> changed; // the name, a prompt or the workflow choice was edited
        std::function<void()> remove;
        std::function<void()> duplicate;
        std::function<void()> move_up;
        std::function<void()> move_down;
        std::function<void()> add_dependent;
        std::function<void()> change_image;
    };

    static constexpr int THUMBNAIL_BOX = 210;
    static constexpr int THUMBNAIL_IMAGE = 200;

    ScenarioEventWidget(ScenarioEvent event, const std::vector<WorkflowInfo> &workflows, int scene_number,
                        Actions actions, QWidget *parent = nullptr);

    // Writes the fields into the panel's event and returns it: the trimmed name; for a source event also
    // the chosen workflow (empty for the first item) and the trimmed prompts.
    ScenarioEvent to_event();
    const ScenarioEvent &edited_event() const { return m_event; }
    bool is_dependent() const { return m_event.use_previous_last_frame; }

    // The image the thumbnail should show: a source event's existing image file, else empty.
    QString thumbnail_source() const;
    // Shows the decoded image (scaled to fit 200 x 200).
    void set_thumbnail(const QImage &image);

    QPushButton *up_button() const { return m_up; }
    QPushButton *down_button() const { return m_down; }
    QComboBox *workflow_box() const { return m_workflow; }
    QLabel *thumbnail() const { return m_thumbnail; }

private:
    void build_source_block(QBoxLayout *right);
    void build_dependent_block(QBoxLayout *right);
    void on_edited();
    void load_default_prompt();
    void show_placeholder_thumbnail();

    ScenarioEvent m_event;
    const std::vector<WorkflowInfo> &m_workflows;
    Actions m_actions;
    QLineEdit *m_name = nullptr;
    QComboBox *m_workflow = nullptr;
    QPlainTextEdit *m_positive = nullptr;
    QPlainTextEdit *m_negative = nullptr;
    QPushButton *m_up = nullptr;
    QPushButton *m_down = nullptr;
    QLabel *m_thumbnail = nullptr;
};

} // namespace quorrin
