#pragma once

#include <QPalette>
#include <QString>

class QApplication;

namespace quorrin {

// The application's colours. Tabs use these names when they paint or style something themselves,
// so that one dark look holds everywhere.
inline constexpr auto BLACK = "#05070d";
inline constexpr auto DARK_BLUE = "#071d3d";
inline constexpr auto DARK_BLUE_2 = "#0b2a58";
inline constexpr auto FLASH_GREEN = "#39ff88";
inline constexpr auto MEDIUM_PURPLE = "#7a4dff";
inline constexpr auto PALE_GRAY = "#d8dce6";

// The palette and the style sheet that apply_theme installs (exposed for tests and previews).
QPalette app_palette();
QString app_style_sheet();

// Applies the application's style (the platform's, with check boxes drawn in the theme's colours),
// palette and style sheet. Called once, after the application object exists and before any window is
// created, so every widget starts with the dark look.
void apply_theme(QApplication &app);

} // namespace quorrin
