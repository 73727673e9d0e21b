#pragma once

#include <QApplication>

namespace quorrin {

// The application object of window mode. It is the boundary where failures meet the event loop: a
// failure escaping an event handler or a slot is recorded as an uncaught failure of the main thread
// (CRITICAL log entry and "latest-crash.log"), that one handler is abandoned and the loop goes on,
// so the window stays usable. Tabs rely on this for errors they do not catch themselves.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace quorrin
