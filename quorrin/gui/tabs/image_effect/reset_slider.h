#pragma once

#include <QSlider>

class QMouseEvent;

namespace quorrin {

// A horizontal slider that returns to its default value on a double-click. The return is an ordinary
// value change (valueChanged fires when the value was elsewhere).
class ResetSlider : public QSlider {
    Q_OBJECT
public:
    explicit ResetSlider(int default_value = 0, QWidget *parent = nullptr);

    int default_value() const { return m_default; }

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    int m_default;
};

} // namespace quorrin
