#pragma once

#include <QPushButton>

namespace quorrin {

// A button of the window's tab bar. The theme's min-height and padding for tab buttons add up to more
// than the bar has room for, and the style sheet raises the minimum height whenever it polishes the
// button: the fixed height is put back after every polish so the buttons stay inside the bar.
//
// All buttons share the bar's width, which on a 1366 px screen with every tab is too little for the
// labels beside icons. Rather than cutting labels off mid-letter with the icons pushed over the left
// edge, the bar then drops the icons of all its buttons (so they stay alike). A button never gets
// less width than its whole label needs without the icon (its minimum size hint), so a long label
// takes room from the short ones; only below the window's minimum width would a label be elided.
// Only the painting changes; text() and icon() stay as set.
class TabButton : public QPushButton {
public:
    static constexpr int HEIGHT = 32;

    // Shrinks below its size hint (the label beside the icon) down to its minimum size hint.
    explicit TabButton(const QString &text, QWidget *parent = nullptr);

    void restore_height() { setFixedHeight(HEIGHT); }
    // Re-evaluates the style sheet (the "activeTab" rule) at once; a button not polished yet is left
    // to its first polish.
    void repolish();

    // Whether the full label fits beside the icon.
    bool fits_with_icon() const;
    // The label as painted now: without the icon's padding blanks when the bar has dropped the icons,
    // elided when even that does not fit.
    QString shown_text() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    int label_room(const class QStyleOptionButton &option) const;
    bool all_fit_with_icons() const;
    // The option and text as painted (see shown_text).
    void paint_option(class QStyleOptionButton &option) const;

    // Every button's paint asks all buttons of the bar whether their labels fit: the answer is kept
    // for the width, label and icon size it was measured with (the font and style reset it).
    struct Fit {
        int width = -1;
        QString text;
        QSize icon_size;
        bool has_icon = false;
        bool fits = false;
    };
    mutable Fit m_fit;
};

} // namespace quorrin
