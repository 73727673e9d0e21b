/*
 * Defines apply_theme with an empty body, so calling it changes nothing.
 */
#include "quorrin/theme.h"

#include <QApplication>

namespace quorrin {

void apply_theme(QApplication &) {}

} // namespace quorrin
