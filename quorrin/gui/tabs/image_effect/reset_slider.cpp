/*
 * Construction stores the default without applying it; a double-click sets it, clamped to the
 * slider's range.
 */
#include "quorrin/gui/tabs/image_effect/reset_slider.h"

#include <QMouseEvent>

namespace quorrin {

ResetSlider::ResetSlider(int default_value, QWidget *parent) : QSlider(Qt::Horizontal, parent), m_default(default_value)
{
}

void ResetSlider::mouseDoubleClickEvent(QMouseEvent *event)
{
    setValue(m_default);
    event->accept();
}

} // namespace quorrin
