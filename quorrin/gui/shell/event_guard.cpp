#include "quorrin/gui/shell/event_guard.h"

#include "quorrin/engine/core/debug.h"

#include <exception>

namespace quorrin {

GuardedApplication::GuardedApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Letting the failure unwind into Qt's event loop would end the process; the event counts
        // as not handled instead.
        record_uncaught_exception(current_thread_source(), std::current_exception());
        return false;
    }
}

} // namespace quorrin
