#pragma once

#include <QPushButton>

namespace quorrin {

// A button of the window's tab bar. The theme's min-height and padding for tab buttons add up to more
// than the bar has room for, and the style sheet raises the minimum height whenever it polishes the
// button: the fixed height is put back after every polish so the buttons stay inside the bar.
//
// All buttons share the bar's width equally, which at the minimum window width is too little for
// most labels beside an icon. Rather than cutting labels off mid-letter with the icons pushed over
// the left edge, the bar then drops the icons of all its buttons (so they stay alike) and elides any
// label that still does not fit. Only the painting changes; text() and icon() stay as set.
class TabButton : public QPushButton {
public:
    static constexpr int HEIGHT = 32;

    using QPushButton::QPushButton;

    void restore_height() { setFixedHeight(HEIGHT); }
    // Re-evaluates the style sheet (the "activeTab" rule) at once; a button not polished yet is left
    // to its first polish.
    void repolish();

    // Whether the full label fits beside the icon.
    bool fits_with_icon() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    int label_room(const class QStyleOptionButton &option) const;
    bool all_fit_with_icons() const;
};

} // namespace quorrin
