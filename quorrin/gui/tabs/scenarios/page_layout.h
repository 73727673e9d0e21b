#pragma once

// The Scenarios page's compact spacing, shared by the files that build its parts: the page gives its
// height to the event list (a 1366 x 768 laptop screen leaves about 650 pixels for the page).

#include <QHBoxLayout>

namespace quorrin::scenarios_page {

// Spacing between the rows above the event list and inside the compact panels.
inline constexpr int COMPACT_SPACING = 6;

// A row without margins at the compact spacing.
inline QHBoxLayout *make_row()
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(COMPACT_SPACING);
    return row;
}

} // namespace quorrin::scenarios_page
