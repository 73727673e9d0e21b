#include "quorrin/gui/shell/tab_button.h"

#include <QEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

void TabButton::repolish()
{
    // A button that has not been polished yet reads its properties when it first is (as it is shown).
    if (!testAttribute(Qt::WA_WState_Polished))
        return;
    style()->unpolish(this);
    style()->polish(this);
    restore_height();
    update();
}

bool TabButton::fits_with_icon() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return fontMetrics().horizontalAdvance(option.text) <= label_room(option);
}

bool TabButton::event(QEvent *event)
{
    const bool handled = QPushButton::event(event);
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
        restore_height();
    return handled;
}

void TabButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (!option.icon.isNull() && !all_fit_with_icons()) {
        option.icon = QIcon();
        option.text = option.text.trimmed(); // the blanks only separate text from the icon
    }
    option.text = fontMetrics().elidedText(option.text, Qt::ElideRight, std::max(label_room(option), 0));
    painter.drawControl(QStyle::CE_PushButton, option);
}

int TabButton::label_room(const QStyleOptionButton &option) const
{
    int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    if (!option.icon.isNull())
        room -= option.iconSize.width() + 4; // the style's gap between icon and text
    return room;
}

bool TabButton::all_fit_with_icons() const
{
    const QList<QPushButton *> buttons =
        parentWidget()->findChildren<QPushButton *>(u"TopTabButton"_s, Qt::FindDirectChildrenOnly);
    return std::all_of(buttons.begin(), buttons.end(), [](const QPushButton *button) {
        const auto *tab = dynamic_cast<const TabButton *>(button);
        return !tab || tab->fits_with_icon();
    });
}

} // namespace quorrin
