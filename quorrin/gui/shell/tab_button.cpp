#include "quorrin/gui/shell/tab_button.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

TabButton::TabButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TabButton::repolish()
{
    // A button that has not been polished yet reads its properties when it first is (as it is shown).
    if (!testAttribute(Qt::WA_WState_Polished))
        return;
    style()->unpolish(this);
    style()->polish(this);
    m_fit = {};
    restore_height();
    update();
}

bool TabButton::fits_with_icon() const
{
    if (m_fit.width == width() && m_fit.text == text() && m_fit.icon_size == iconSize() &&
        m_fit.has_icon == !icon().isNull())
        return m_fit.fits;
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool fits = fontMetrics().horizontalAdvance(option.text) <= label_room(option);
    m_fit = {.width = width(), .text = text(), .icon_size = iconSize(), .has_icon = !icon().isNull(), .fits = fits};
    return fits;
}

bool TabButton::event(QEvent *event)
{
    const bool handled = QPushButton::event(event);
    const bool restyled = event->type() == QEvent::Polish || event->type() == QEvent::StyleChange;
    if (restyled)
        restore_height();
    if (restyled || event->type() == QEvent::FontChange)
        m_fit = {};
    return handled;
}

QSize TabButton::minimumSizeHint() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.icon = QIcon();
    option.text = option.text.trimmed();
    // The label plus what the style keeps around a button's contents (padding, border), measured the
    // way painting measures the room for the label.
    constexpr int PROBE_WIDTH = 1000;
    option.rect = QRect(0, 0, PROBE_WIDTH, HEIGHT);
    const int frame = PROBE_WIDTH - label_room(option);
    // Eliding measures in fractions of a pixel: the whole-pixel advance can fall just short.
    const int label = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(option.text))) + 1;
    return {label + frame, HEIGHT};
}

void TabButton::paint_option(QStyleOptionButton &option) const
{
    initStyleOption(&option);
    if (!option.icon.isNull() && !all_fit_with_icons()) {
        option.icon = QIcon();
        option.text = option.text.trimmed(); // the blanks only separate text from the icon
    }
    option.text = fontMetrics().elidedText(option.text, Qt::ElideRight, std::max(label_room(option), 0));
}

QString TabButton::shown_text() const
{
    QStyleOptionButton option;
    paint_option(option);
    return option.text;
}

void TabButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    paint_option(option);
    painter.drawControl(QStyle::CE_PushButton, option);
}

int TabButton::label_room(const QStyleOptionButton &option) const
{
    int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    // With contents 100 wide and a 16 wide icon, 80 remain for the label.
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
