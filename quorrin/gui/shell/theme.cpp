#include "quorrin/gui/shell/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

QColor colour(const char *hex)
{
    return QColor(QLatin1StringView(hex));
}

// Rules of equal specificity: the later one wins. The order is therefore part of the look: disabled
// after hover (a disabled button never lights up), pressed after disabled, and the active tab rule
// after hover so that the active tab keeps its green text under the mouse. Tab buttons pad their
// sides less than other buttons: all eleven labels then fit whole on a 1366 px screen.
constexpr const char *STYLE_SHEET_TEMPLATE = R"(
QWidget {
    background: @BLACK;
    color: @PALE_GRAY;
    font-family: "Segoe UI";
    font-size: 10pt;
}
QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox {
    background: #0a1020;
    border: 1px solid @DARK_BLUE_2;
    border-radius: 4px;
    color: @PALE_GRAY;
    padding: 4px;
}
QPushButton {
    background: @DARK_BLUE;
    border: 1px solid @MEDIUM_PURPLE;
    border-radius: 5px;
    color: @PALE_GRAY;
    min-height: 34px;
    padding: 6px 12px;
}
QPushButton:hover {
    border-color: @FLASH_GREEN;
    color: white;
}
QPushButton:disabled {
    background: #30333a;
    border-color: #555963;
    color: #8b8f98;
}
QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled, QSpinBox:disabled {
    background: #252831;
    border-color: #4b4f59;
    color: #858a94;
}
QCheckBox:disabled, QSlider:disabled, QLabel:disabled {
    color: #858a94;
}
QPushButton:pressed {
    background: @DARK_BLUE_2;
}
QPushButton[activeTab="true"] {
    background: @DARK_BLUE_2;
    border-color: @FLASH_GREEN;
    color: @FLASH_GREEN;
}
QPushButton#TopTabButton {
    font-weight: 700;
    min-height: 32px;
    padding: 4px 6px;
}
QLabel#TitleLabel {
    color: @FLASH_GREEN;
    font-size: 20pt;
    font-weight: 700;
}
QFrame#TabBar {
    background: #03050a;
    border-bottom: 1px solid @MEDIUM_PURPLE;
}
QFrame#Panel {
    background: #070b15;
    border: 1px solid @DARK_BLUE_2;
    border-radius: 8px;
}
QFrame#WigglePanel {
    background: #060d19;
    border: 1px solid #12305d;
    border-radius: 7px;
}
QLabel#TooltipBar {
    background: #060d19;
    border-top: 1px solid #12305d;
    color: @PALE_GRAY;
    padding-left: 10px;
}
QLabel#SectionTitle {
    background: transparent;
    color: @FLASH_GREEN;
    font-size: 13pt;
    font-weight: 700;
}
)";

// Additions after the rules above, none of which they override. Every widget paints the window
// colour, so plain text controls inside the lighter panels would sit in dark boxes: there they let
// the panel show through. Styles that draw radio buttons and slider handles from the palette (Fusion
// on Linux) leave them near-invisible on this background: they get explicit colours. Check boxes are
// drawn by ThemeStyle below.
constexpr const char *STYLE_SHEET_ADDITIONS = R"(
QFrame#Panel QLabel, QFrame#Panel QCheckBox, QFrame#Panel QRadioButton, QFrame#Panel QSlider,
QFrame#WigglePanel QLabel, QFrame#WigglePanel QCheckBox, QFrame#WigglePanel QRadioButton,
QFrame#WigglePanel QSlider {
    background: transparent;
}
QRadioButton::indicator {
    width: 15px;
    height: 15px;
    background: #0a1020;
    border: 1px solid @MEDIUM_PURPLE;
    border-radius: 8px;
}
QRadioButton::indicator:hover {
    border-color: @FLASH_GREEN;
}
QRadioButton::indicator:checked {
    background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                stop: 0 @FLASH_GREEN, stop: 0.55 @FLASH_GREEN, stop: 0.65 #0a1020);
}
QRadioButton::indicator:disabled {
    background: #252831;
    border-color: #4b4f59;
}
QSlider::groove:horizontal {
    height: 4px;
    background: #12305d;
    border-radius: 2px;
}
QSlider::groove:vertical {
    width: 4px;
    background: #12305d;
    border-radius: 2px;
}
QSlider::sub-page:horizontal, QSlider::add-page:vertical {
    background: @MEDIUM_PURPLE;
    border-radius: 2px;
}
QSlider::handle:horizontal, QSlider::handle:vertical {
    background: @PALE_GRAY;
    border: 1px solid @MEDIUM_PURPLE;
    width: 14px;
    height: 14px;
    border-radius: 8px;
}
QSlider::handle:horizontal {
    margin: -6px 0;
}
QSlider::handle:vertical {
    margin: 0 -6px;
}
QSlider::handle:hover {
    background: @FLASH_GREEN;
}
QSlider::handle:disabled, QSlider::sub-page:disabled, QSlider::add-page:vertical:disabled {
    background: #4b4f59;
    border-color: #4b4f59;
}
)";

// Draws the check boxes' indicator: a 17 px rounded box in the theme's colours with a drawn check mark.
// A style sheet can only show a check mark as a picture file, and the first picture the application
// reads by detection makes Qt load every image plugin with its libraries: on the window's first
// paint, since the Settings page opens with a ticked box. Everything else is the platform's style.
class ThemeStyle final : public QProxyStyle {
public:
    void polish(QWidget *widget) override
    {
        QProxyStyle::polish(widget);
        if (qobject_cast<QCheckBox *>(widget))
            widget->setAttribute(Qt::WA_Hover); // the indicator's border lights up under the mouse
    }
    using QProxyStyle::polish;

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (qobject_cast<const QCheckBox *>(widget)) {
            if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
                return CHECK_BOX_SIZE;
            if (metric == PM_CheckBoxLabelSpacing)
                return LABEL_SPACING;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    // The box, the label spacing and the text, nothing more: the size the box had when a style sheet
    // drew it, so no layout moves.
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                           const QWidget *widget) const override
    {
        if (type == CT_CheckBox && qobject_cast<const QCheckBox *>(widget))
            return {contents.width() + CHECK_BOX_SIZE + LABEL_SPACING, std::max(contents.height(), CHECK_BOX_SIZE)};
        return QProxyStyle::sizeFromContents(type, option, contents, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        if (element == PE_IndicatorCheckBox && qobject_cast<const QCheckBox *>(widget)) {
            draw_check_box(*option, *painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

private:
    static constexpr int CHECK_BOX_SIZE = 17;
    static constexpr int LABEL_SPACING = 6;

    static void draw_check_box(const QStyleOption &option, QPainter &painter)
    {
        const bool enabled = option.state & State_Enabled;
        const bool checked = option.state & (State_On | State_NoChange);
        QColor fill = colour("#0a1020");
        QColor border = colour(MEDIUM_PURPLE);
        if (!enabled) {
            fill = colour(checked ? "#4b4f59" : "#252831");
            border = colour("#4b4f59");
        } else if (checked) {
            fill = colour(FLASH_GREEN);
            border = fill;
        } else if (option.state & State_MouseOver) {
            border = colour(FLASH_GREEN);
        }
        const QRect box =
            QStyle::alignedRect(option.direction, Qt::AlignCenter, QSize(CHECK_BOX_SIZE, CHECK_BOX_SIZE), option.rect);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(border, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        if (option.state & State_NoChange) {
            painter.setPen(QPen(colour(BLACK), 2, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(box.left() + 4.5, box.center().y() + 0.5),
                             QPointF(box.right() - 3.5, box.center().y() + 0.5));
        } else if (checked) {
            // The mark of the 15 px contents, in the window colour so it reads on green and on grey.
            const QPointF origin(box.left() + 1, box.top() + 1);
            const std::array<QPointF, 3> mark{origin + QPointF(3.5, 7.8), origin + QPointF(6.2, 10.5),
                                              origin + QPointF(11.6, 4.6)};
            painter.setPen(QPen(colour(BLACK), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPolyline(mark.data(), int(mark.size()));
        }
        painter.restore();
    }
};

} // namespace

QPalette app_palette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, colour(BLACK));
    palette.setColor(QPalette::WindowText, colour(PALE_GRAY));
    palette.setColor(QPalette::Base, colour("#0a1020"));
    palette.setColor(QPalette::AlternateBase, colour(DARK_BLUE));
    palette.setColor(QPalette::Text, colour(PALE_GRAY));
    palette.setColor(QPalette::Button, colour(DARK_BLUE));
    palette.setColor(QPalette::ButtonText, colour(PALE_GRAY));
    palette.setColor(QPalette::Highlight, colour(MEDIUM_PURPLE));
    palette.setColor(QPalette::HighlightedText, colour("#ffffff"));
    return palette;
}

QString app_style_sheet()
{
    // Longer names first so that "@DARK_BLUE" never eats the start of "@DARK_BLUE_2".
    QString sheet = QString::fromLatin1(STYLE_SHEET_TEMPLATE).trimmed() + u'\n' +
                    QString::fromLatin1(STYLE_SHEET_ADDITIONS).trimmed() + u'\n';
    sheet.replace(u"@DARK_BLUE_2"_s, QLatin1StringView(DARK_BLUE_2));
    sheet.replace(u"@DARK_BLUE"_s, QLatin1StringView(DARK_BLUE));
    sheet.replace(u"@BLACK"_s, QLatin1StringView(BLACK));
    sheet.replace(u"@FLASH_GREEN"_s, QLatin1StringView(FLASH_GREEN));
    sheet.replace(u"@MEDIUM_PURPLE"_s, QLatin1StringView(MEDIUM_PURPLE));
    sheet.replace(u"@PALE_GRAY"_s, QLatin1StringView(PALE_GRAY));
    return sheet;
}

void apply_theme(QApplication &app)
{
    QApplication::setStyle(new ThemeStyle); // the application owns it
    QApplication::setPalette(app_palette());
    app.setStyleSheet(app_style_sheet());
}

} // namespace quorrin
