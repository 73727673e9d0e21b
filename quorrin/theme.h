#pragma once

class QApplication;

namespace quorrin {

// Applies the application palette, then the style sheet.
void apply_theme(QApplication &app);

} // namespace quorrin
