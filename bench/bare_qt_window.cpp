// The anchor for the window's start-up time: a plain Qt Widgets window shaped like Quorrin's (a bar
// of eleven tab buttons, eleven simple pages in a stack, a one-line bar at the bottom), all built
// before it is shown. It prints the wall-clock time in milliseconds since the epoch once the window
// is shown and the pending events are processed once (the moment Quorrin logs "main window shown"),
// then exits. scripts/measure_startup.py runs it beside the application and bench/bare_qt_window.py.

#include <QApplication>
#include <QDateTime>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

constexpr int PAGES = 11;
constexpr int FIELDS = 6;

QWidget *make_page(int number, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    auto *form = new QFormLayout;
    for (int row = 0; row < FIELDS; ++row)
        form->addRow(u"Field %1.%2"_s.arg(number).arg(row), new QLineEdit(page));
    layout->addLayout(form);
    layout->addWidget(new QPushButton(u"Run"_s, page));
    layout->addWidget(new QPlainTextEdit(page), 1);
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(u"Bare Qt window"_s);
    window.resize(1280, 900);
    auto *central = new QWidget(&window);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QFrame(central);
    auto *bar_layout = new QHBoxLayout(bar);
    auto *stack = new QStackedWidget(central);
    for (int number = 0; number < PAGES; ++number) {
        auto *button = new QPushButton(u"Tab %1"_s.arg(number + 1), bar);
        bar_layout->addWidget(button, 1);
        stack->addWidget(make_page(number, stack));
        QObject::connect(button, &QPushButton::clicked, stack, [stack, number] { stack->setCurrentIndex(number); });
    }
    layout->addWidget(bar);
    layout->addWidget(stack, 1);
    layout->addWidget(new QLabel(u"Tooltip: Hover over a control to see what it does."_s, central));
    window.setCentralWidget(central);
    stack->setCurrentIndex(PAGES - 1);
    window.show();
    QApplication::processEvents();
    std::printf("%lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stdout);
    return 0;
}
