// The event list: one panel per event (scenario_event_widget.h), rebuilt from the document after
// every change, the workflows they offer, and the list's operations (add, add a dependent event,
// change a scene's image, remove, duplicate, move), whose rules are scenario_editor.h's.
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/engine/scenarios/scenario_settings.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/gui/tabs/scenarios/page_layout.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

using scenarios_page::COMPACT_SPACING;

// The note and the trailing stretch are the layout's only fixed items. refresh_events inserts
// panels from index 0, so both stay below them, and the stretch takes the spare height so that a
// short list sits at the top.
QWidget *ScenariosTab::build_right_column()
{
    auto *column = new QWidget(this);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(COMPACT_SPACING);

    m_events_scroll = new QScrollArea(column);
    m_events_scroll->setObjectName(u"events"_s);
    m_events_scroll->setWidgetResizable(true);
    m_events_container = new QWidget(m_events_scroll);
    m_events_layout = new QVBoxLayout(m_events_container);
    m_events_layout->setContentsMargins(0, 0, 0, 0);
    m_events_layout->setSpacing(UI_SPACING);
    m_discovery_note = new QLabel(u"Looking for compatible workflows…"_s, m_events_container);
    m_discovery_note->setObjectName(u"discovery_note"_s);
    m_discovery_note->hide();
    m_events_layout->addWidget(m_discovery_note);
    m_events_layout->addStretch(1);
    m_events_scroll->setWidget(m_events_container);
    layout->addWidget(m_events_scroll, 1);
    return column;
}

// Sets m_discovering, which stops refresh_events from building panels until on_workflows_found
// clears it. The folder list is read here and captured by value, so the job itself uses neither
// the store nor the tab.
void ScenariosTab::discover_workflows()
{
    m_discovering = true;
    m_discovery_note->show();
    const QStringList folders = workflow_folders(store());
    m_discovery->request_now([folders](CancelFlag &, const LogFn &, const ProgressFn &) {
        return QVariant::fromValue(discover_compatible_workflows(folders));
    });
}

void ScenariosTab::on_workflows_found(const QVariant &result)
{
    take_edits();                                            // what was typed into the panels of the previous list
    m_workflows = result.value<std::vector<WorkflowInfo>>(); // none when the search failed
    // Must be cleared before refresh_events below, which would otherwise return early and leave
    // the list empty.
    m_discovering = false;
    m_discovery_note->hide();
    m_log->append_line(u"Compatible workflows found: %1"_s.arg(m_workflows.size()));
    if (m_workflows.empty())
        show_status(u"No compatible workflows found. Configure your ComfyUI root folder in Settings."_s);
    refresh_events();
}

// With the search just started, refresh_events only takes the old panels away; on_workflows_found
// builds the new ones. The edits are taken first because they would go with those panels.
void ScenariosTab::refresh_workflows()
{
    take_edits();
    discover_workflows();
    refresh_events();
}

// Builds the panels anew from m_project.events, so callers take pending edits first. An empty
// focus_id leaves scroll position and focus alone; otherwise that event's panel is centred and one
// of its arrows focused, the down arrow for a positive direction and the up arrow for zero or
// less.
void ScenariosTab::refresh_events(const QString &focus_id, int direction)
{
    m_refreshing = true;
    for (ScenarioEventWidget *widget : std::as_const(m_event_widgets)) {
        // A panel may be removed from inside its own button's click: delete it once that has returned.
        widget->hide();
        widget->deleteLater();
        // Takes the panel out of the container and its layout at once; deleteLater alone would
        // leave it there until control is back in the event loop.
        widget->setParent(nullptr);
    }
    m_event_widgets.clear();
    // A panel offers the workflows and keeps the one chosen: none is built before they are known.
    if (m_discovering) {
        m_refreshing = false;
        return;
    }
    int position = 0;
    for (const ScenarioEvent &event : m_project.events) {
        // The actions outlive this loop and the event list may change before a click, so they
        // carry a copy of the id and not a reference or an index.
        const QString id = event.id;
        ScenarioEventWidget::Actions actions{
            .changed = [this] { save_state(); },
            .remove = [this, id] { remove_event(id); },
            .duplicate = [this, id] { duplicate_event(id); },
            .move_up = [this, id] { move_event(id, -1); },
            .move_down = [this, id] { move_event(id, +1); },
            .add_dependent = [this, id] { add_previous_last_frame_event(id); },
            .change_image = [this, id] { begin_change_scene_image(id); },
        };
        // The panel gets a number counted from 1, the layout an index counted from 0: the first
        // event is number 1 at index 0.
        auto *widget =
            new ScenarioEventWidget(event, m_workflows, position + 1, std::move(actions), m_events_container);
        m_events_layout->insertWidget(position++, widget);
        m_event_widgets.append(widget);
        const QString source = widget->thumbnail_source();
        // A picture not in the cache arrives later through on_thumbnail_ready, which finds its
        // panels by source path, so a rebuild in between does no harm.
        if (!source.isEmpty()) {
            if (const std::optional<QImage> known = m_loader->cached(source))
                widget->set_thumbnail(*known);
            else
                m_loader->request(source);
        }
    }
    m_refreshing = false;
    m_events_container->update();
    if (focus_id.isEmpty())
        return;
    // Runs on a later turn of the event loop, when another rebuild may have replaced the panels;
    // hence the search by id instead of a captured pointer. If the event is gone, nothing happens.
    QTimer::singleShot(0, this, [this, focus_id, direction] {
        for (ScenarioEventWidget *widget : std::as_const(m_event_widgets)) {
            if (widget->edited_event().id != focus_id)
                continue;
            // Forces the pending layout, so that y() and height() below are the panel's final
            // ones.
            m_events_container->layout()->activate();
            // Puts the panel's middle at the viewport's middle: y 600, height 200 and a viewport
            // of 400 give 600 + 100 - 200 = 500. The scroll bar clamps values beyond its range, as
            // for the first panel.
            const int value = widget->y() + widget->height() / 2 - m_events_scroll->viewport()->height() / 2;
            m_events_scroll->verticalScrollBar()->setValue(value);
            QPushButton *arrow = direction > 0 ? widget->down_button() : widget->up_button();
            arrow->setFocus(Qt::OtherFocusReason);
            return;
        }
    });
}

void ScenariosTab::finish_edit(const EventEdit &edit, int direction)
{
    if (edit.changed) {
        refresh_events(edit.focus_id, direction);
        save_state();
    }
    // Shown even when nothing changed, so an operation that was refused can still say why.
    if (!edit.message.isEmpty())
        show_status(edit.message);
}

void ScenariosTab::select_image(const QString &image_path)
{
    // A scene waiting for its replacement image takes the click. replace_scene_image ends the wait
    // whether it succeeds or not, so the next click selects again.
    if (!m_waiting_event_id.isEmpty()) {
        replace_scene_image(m_waiting_event_id, image_path);
        return;
    }
    m_selected_image = image_path;
    show_status(u"Selected image: "_s + QFileInfo(image_path).fileName());
}

void ScenariosTab::add_event_from_image(const QString &image_path, const QString &after_id)
{
    const ScenarioEvent event = new_image_event(image_path, default_event_workflow());
    // The insertion waits until the current handler has returned; edits are taken inside it, right
    // before the list changes.
    QTimer::singleShot(0, this, [this, event, after_id] {
        take_edits();
        finish_edit(insert_source_event(m_project.events, event, after_id));
    });
}

void ScenariosTab::load_organizer_image(const QString &file)
{
    if (!file.isEmpty() && QFileInfo(file).isFile())
        add_event_from_image(file);
}

void ScenariosTab::add_previous_last_frame_event(const QString &source_id)
{
    take_edits();
    // Qualified because the method of the same name hides the free function.
    finish_edit(quorrin::add_previous_last_frame_event(m_project.events, source_id));
}

void ScenariosTab::begin_change_scene_image(const QString &event_id)
{
    take_edits();
    const int index = event_index(m_project.events, event_id);
    // A negative index means the event no longer exists; testing it first keeps the list from
    // being indexed with it.
    if (index < 0 || m_project.events[index].use_previous_last_frame) {
        show_status(u"This scene's image cannot be changed because it uses the previous scene's last frame."_s);
        return;
    }
    m_waiting_event_id = event_id;
    const QString &name = m_project.events[index].name;
    show_status(u"Choose a replacement image for '%1' by clicking a thumbnail on the left."_s.arg(
        name.isEmpty() ? u"scene"_s : name));
}

void ScenariosTab::replace_scene_image(const QString &event_id, const QString &image_path)
{
    take_edits();
    const int index = event_index(m_project.events, event_id);
    // Checked again because the event may have been removed or changed between the request and the
    // click on a thumbnail.
    if (index < 0 || m_project.events[index].use_previous_last_frame) {
        m_waiting_event_id.clear();
        show_status(u"Could not replace the scene image."_s);
        return;
    }
    m_project.events[index].image_path = image_path;
    m_waiting_event_id.clear();
    m_selected_image = image_path;
    refresh_events(event_id);
    save_state();
    show_status(u"Scene image changed to %1."_s.arg(QFileInfo(image_path).fileName()));
}

void ScenariosTab::remove_event(const QString &event_id)
{
    take_edits();
    finish_edit(remove_scenario_event(m_project.events, event_id));
}

void ScenariosTab::duplicate_event(const QString &event_id)
{
    // Taken first so that the copy includes what was just typed into the panel.
    take_edits();
    finish_edit(duplicate_scenario_event(m_project.events, event_id));
}

void ScenariosTab::move_event(const QString &event_id, int direction)
{
    take_edits();
    // The direction, -1 for up and +1 for down, goes to finish_edit too, so the arrow just used
    // has the focus on the rebuilt panel and can be pressed again.
    finish_edit(move_scenario_event(m_project.events, event_id, direction), direction);
}

} // namespace quorrin
