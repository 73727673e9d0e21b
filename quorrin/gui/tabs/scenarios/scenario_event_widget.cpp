/*
 * Builds the panel for one scenario event and keeps the panel's own copy of that event in step
 * with its fields. The constructor lays out the name, arrows and thumbnail, then fills the right
 * side with one of two blocks, depending on is_dependent(). An edit runs on_edited, which writes
 * the fields into m_event through to_event and then reports it by the changed callback; buttons
 * pass straight to their callbacks. The workflow box and prompt editors exist only in a source
 * event's panel and stay null otherwise, so code that reaches for them has to check is_dependent()
 * first.
 */
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"

#include "quorrin/gui/widgets/widgets.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// The object name is shared by all captions made here, so a style sheet can address them as one
// group.
QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(u"FieldCaption"_s);
    return label;
}

// Invoking an empty std::function throws std::bad_function_call, so this test is what allows the
// tab to leave an action unset.
void call(const std::function<void()> &action)
{
    if (action)
        action();
}

} // namespace

// The workflow list is kept by reference while the event and the actions are moved in. The vector
// must therefore outlive the panel, and a change to it later does not reach the box filled here,
// though load_default_prompt would read the changed entries.
ScenarioEventWidget::ScenarioEventWidget(ScenarioEvent event, const std::vector<WorkflowInfo> &workflows,
                                         int scene_number, Actions actions, QWidget *parent)
    : QFrame(parent), m_event(std::move(event)), m_workflows(workflows), m_actions(std::move(actions))
{
    setObjectName(u"Panel"_s);
    // A dynamic property, so the event's id can be read from a plain QWidget pointer without
    // casting to this class.
    setProperty("event_id", m_event.id);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 8, 10, 10);
    outer->setSpacing(UI_SPACING);

    // Left block: number and name, then the arrows beside the thumbnail.
    auto *left = new QVBoxLayout;
    left->setSpacing(6);
    auto *title_row = new QHBoxLayout;
    // Padded to two digits with zeros: 3 shows as 03, 12 as 12, and 100 keeps its three digits.
    auto *number = new QLabel(u"%1"_s.arg(scene_number, 2, 10, QChar(u'0')), this);
    number->setObjectName(u"scene_number"_s);
    number->setFixedWidth(22);
    title_row->addWidget(number);
    m_name = new QLineEdit(m_event.name, this);
    m_name->setObjectName(u"scene_name"_s);
    m_name->setPlaceholderText(u"Scene name"_s);
    m_name->setFixedWidth(230);
    m_name->setToolTip(u"Name for this scene. It stays with the scene when the list is reordered."_s);
    title_row->addWidget(m_name);
    title_row->addStretch(1);
    left->addLayout(title_row);

    auto *picture_row = new QHBoxLayout;
    auto *arrows = new QVBoxLayout;
    m_up = make_icon_button(u"up"_s, u"Move this scene and its dependent scenes up."_s, 30, this);
    m_up->setObjectName(u"move_up"_s);
    m_up->setAccessibleName(u"Move scene up"_s);
    m_down = make_icon_button(u"down"_s, u"Move this scene and its dependent scenes down."_s, 30, this);
    m_down->setObjectName(u"move_down"_s);
    m_down->setAccessibleName(u"Move scene down"_s);
    m_up->setEnabled(!is_dependent());
    m_down->setEnabled(!is_dependent());
    connect(m_up, &QPushButton::clicked, this, [this] { call(m_actions.move_up); });
    connect(m_down, &QPushButton::clicked, this, [this] { call(m_actions.move_down); });
    arrows->addWidget(m_up);
    arrows->addWidget(m_down);
    arrows->addStretch(1);
    picture_row->addLayout(arrows);

    auto *picture_column = new QVBoxLayout;
    m_thumbnail = new QLabel(this);
    m_thumbnail->setObjectName(u"event_thumbnail"_s);
    m_thumbnail->setFixedSize(THUMBNAIL_BOX, THUMBNAIL_BOX);
    m_thumbnail->setAlignment(Qt::AlignCenter);
    m_thumbnail->setToolTip(u"Selected source image, or previous last frame for dependent events."_s);
    picture_column->addWidget(m_thumbnail);
    // The picture of a dependent event comes from the event above it, so there is no source image
    // to exchange and no button for it.
    if (!is_dependent()) {
        auto *change = make_thin_button(u"Change"_s, u"revert"_s, this);
        change->setObjectName(u"change_image"_s);
        change->setToolTip(
            u"Choose this scene, then click an image thumbnail in the left column to replace its source image."_s);
        change->setAccessibleName(u"Change scene image"_s);
        connect(change, &QPushButton::clicked, this, [this] { call(m_actions.change_image); });
        picture_column->addWidget(change);
    }
    picture_column->addStretch(1);
    picture_row->addLayout(picture_column);
    left->addLayout(picture_row);
    outer->addLayout(left);

    auto *right = new QVBoxLayout;
    right->setSpacing(6);
    // One block is built, not both. The choice is made once, so an event that turns from source to
    // dependent needs a new panel.
    if (is_dependent())
        build_dependent_block(right);
    else
        build_source_block(right);
    outer->addLayout(right, 1);

    show_placeholder_thumbnail();
    // Connected after the right block is in place, because on_edited reads the workflow box and
    // the prompt editors of a source event through to_event.
    connect(m_name, &QLineEdit::textChanged, this, &ScenarioEventWidget::on_edited);
}

void ScenarioEventWidget::build_dependent_block(QBoxLayout *right)
{
    auto *text = new QLabel(u"Uses the last frame from the event directly above."_s, this);
    text->setObjectName(u"dependent_note"_s);
    text->setWordWrap(true);
    text->setToolTip(u"This dependent event stays directly below its source event."_s);
    right->addWidget(text);
    auto *remove = make_button(u"Delete This Scenario Item"_s, u"delete"_s, this);
    remove->setObjectName(u"delete_item"_s);
    connect(remove, &QPushButton::clicked, this, [this] { call(m_actions.remove); });
    right->addWidget(remove, 0, Qt::AlignLeft);
    right->addStretch(1);
}

// Fills the box and the editors from m_event first and connects their change signals at the end;
// keep that order when adding a field.
void ScenarioEventWidget::build_source_block(QBoxLayout *right)
{
    auto *row = new QHBoxLayout;
    row->addWidget(caption(u"Workflow"_s, this));
    m_workflow = new QComboBox(this);
    m_workflow->setObjectName(u"workflow"_s);
    // Workflow names can be long; the open list shows them whole, the closed box may cut them, so
    // that a panel fits beside the thumbnail column on a 1280-pixel screen.
    m_workflow->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Together with the size policy above, the closed box asks for room for about 16 characters
    // instead of the longest workflow name.
    m_workflow->setMinimumContentsLength(16);
    m_workflow->setMinimumWidth(180);
    if (m_workflows.empty()) {
        m_workflow->addItem(u"Configure ComfyUI workflows in Settings"_s);
        m_workflow->setToolTip(u"Set your ComfyUI root folder in Settings. Workflows are usually under "
                               u"ComfyUI/user/default/workflows."_s);
    } else {
        // This item carries no data, so its path reads back as an empty string, meaning that no
        // workflow is chosen. It also shifts the workflows by one: m_workflows[0] is item 1.
        m_workflow->addItem(u"Select compatible workflow"_s);
        for (const WorkflowInfo &info : m_workflows)
            m_workflow->addItem(info.name, info.path);
        // findData gives -1 for a path that is no longer in the list, and an empty path is given
        // -1 without a search. The max below turns both into item 0. A path stored in
        // m_workflows[2] is found at item 3 and selected there.
        const int index = m_event.workflow_path.isEmpty() ? -1 : m_workflow->findData(m_event.workflow_path);
        m_workflow->setCurrentIndex(std::max(index, 0));
    }
    row->addWidget(m_workflow, 1);
    auto *load_prompt = make_thin_button(u"Load Default Prompt"_s, u"play"_s, this);
    load_prompt->setObjectName(u"load_default_prompt"_s);
    // Without workflows there is no default prompt to copy.
    load_prompt->setEnabled(!m_workflows.empty());
    auto *duplicate = make_thin_button(u"Duplicate"_s, u"play"_s, this);
    duplicate->setObjectName(u"duplicate"_s);
    auto *remove = make_thin_button(u"Remove"_s, u"revert"_s, this);
    remove->setObjectName(u"remove"_s);
    row->addWidget(load_prompt);
    row->addWidget(duplicate);
    row->addWidget(remove);
    right->addLayout(row);

    right->addWidget(caption(u"Positive prompt override (blank = Use workflow default)"_s, this));
    m_positive = new QPlainTextEdit(m_event.positive_prompt, this);
    m_positive->setObjectName(u"positive_prompt"_s);
    m_positive->setFixedHeight(60);
    m_positive->setPlaceholderText(u"Use workflow default positive prompt when blank."_s);
    right->addWidget(m_positive);
    right->addWidget(caption(u"Negative prompt override (blank = Use workflow default)"_s, this));
    m_negative = new QPlainTextEdit(m_event.negative_prompt, this);
    m_negative->setObjectName(u"negative_prompt"_s);
    m_negative->setFixedHeight(40);
    m_negative->setPlaceholderText(u"Use workflow default negative prompt when blank."_s);
    right->addWidget(m_negative);

    auto *add = make_thin_button(u"Add previous last frame event below"_s, u"merge"_s, this);
    add->setObjectName(u"add_dependent"_s);
    add->setToolTip(u"Insert a locked dependent event below this item using this event's last frame."_s);
    right->addWidget(add, 0, Qt::AlignRight);

    // Connected last on purpose. Adding items and setting the index above already change the
    // current index, and on_edited would then read m_positive and m_negative before they were
    // created.
    connect(m_workflow, &QComboBox::currentIndexChanged, this, &ScenarioEventWidget::on_edited);
    connect(m_positive, &QPlainTextEdit::textChanged, this, &ScenarioEventWidget::on_edited);
    connect(m_negative, &QPlainTextEdit::textChanged, this, &ScenarioEventWidget::on_edited);
    connect(load_prompt, &QPushButton::clicked, this, &ScenarioEventWidget::load_default_prompt);
    connect(duplicate, &QPushButton::clicked, this, [this] { call(m_actions.duplicate); });
    connect(remove, &QPushButton::clicked, this, [this] { call(m_actions.remove); });
    connect(add, &QPushButton::clicked, this, [this] { call(m_actions.add_dependent); });
}

// Writes into m_event instead of a temporary, so edited_event() is up to date afterwards as well.
// Members without a field here, such as id and image_path, pass through unchanged.
ScenarioEvent ScenarioEventWidget::to_event()
{
    m_event.name = m_name->text().trimmed();
    // In a dependent panel these three pointers are null; the workflow and prompts that came with
    // the event are kept as they were.
    if (!is_dependent()) {
        m_event.workflow_path = m_workflow->currentData().toString();
        m_event.positive_prompt = m_positive->toPlainText().trimmed();
        m_event.negative_prompt = m_negative->toPlainText().trimmed();
    }
    return m_event;
}

// Looks at the disk on each call, so the answer changes when the file is moved or deleted. A
// folder at that path counts as no image.
QString ScenarioEventWidget::thumbnail_source() const
{
    if (is_dependent() || m_event.image_path.isEmpty() || !QFileInfo(m_event.image_path).isFile())
        return {};
    return m_event.image_path;
}

// A QLabel holds either text or a pixmap, so setting one replaces the other and the placeholder
// needs no clearing. Nothing is scaled here: the caller passes an image that already fits. At
// THUMBNAIL_IMAGE, 200 pixels, it leaves 5 pixels on each side of the 210 pixel box.
void ScenarioEventWidget::set_thumbnail(const QImage &image)
{
    if (image.isNull()) {
        m_thumbnail->setText(u"No image"_s);
        return;
    }
    m_thumbnail->setPixmap(QPixmap::fromImage(image));
}

void ScenarioEventWidget::show_placeholder_thumbnail()
{
    if (is_dependent()) {
        m_thumbnail->setText(u"Use previous\nlast frame"_s);
        // The selector matches the object name given to the label in the constructor; renaming one
        // without the other loses this look.
        m_thumbnail->setStyleSheet(u"QLabel#event_thumbnail { background: #05070d; color: #d7d8e5; "
                                   u"border: 1px solid #4d4d63; }"_s);
    } else if (thumbnail_source().isEmpty()) {
        m_thumbnail->setText(u"No image"_s);
    }
    // An existing image is shown by set_thumbnail once it has been decoded.
}

// The copy is updated before the callback runs, so a handler that reads edited_event() already
// sees the new text.
void ScenarioEventWidget::on_edited()
{
    to_event();
    call(m_actions.changed);
}

// Replaces both prompts with those of the chosen workflow, including text the user has typed. The
// workflow is looked up by the path stored in the box.
void ScenarioEventWidget::load_default_prompt()
{
    const QString path = m_workflow->currentData().toString();
    // The first item is selected, so there is no workflow to copy from and the prompts stay.
    if (path.isEmpty())
        return;
    for (const WorkflowInfo &info : m_workflows) {
        if (info.path != path)
            continue;
        // One change for the pair, not one per field.
        const QSignalBlocker block_positive(m_positive);
        const QSignalBlocker block_negative(m_negative);
        m_positive->setPlainText(info.positive_prompt);
        m_negative->setPlainText(info.negative_prompt);
        // Leaving the loop body also destroys the two blockers, so the editors signal again before
        // on_edited runs.
        break;
    }
    // Stands in for the two textChanged signals held back above; without it the new prompts would
    // reach neither m_event nor the tab.
    on_edited();
}

} // namespace quorrin
