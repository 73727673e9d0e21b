// The module quorrin_progress_socket: the WebSocket loop of ComfyUI's live progress (see
// progress_socket.h). Links Qt WebSockets; nothing else of the application does.

#include "quorrin/engine/comfyui/progress_socket.h"

#include <QAbstractEventDispatcher>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

extern "C" Q_DECL_EXPORT void qrn_run_progress_socket(const quorrin::ProgressSocketHooks &hooks)
{
    QWebSocket socket;
    QTimer retry;
    retry.setSingleShot(true);
    retry.setInterval(hooks.reconnect_interval);

    QObject::connect(&socket, &QWebSocket::connected, &socket, [&] { hooks.connected(); });
    QObject::connect(&socket, &QWebSocket::stateChanged, &socket, [&](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::UnconnectedState || hooks.stopping())
            return;
        hooks.disconnected(socket.errorString());
        if (!retry.isActive())
            retry.start();
    });
    // A refused handshake (no WebSocket at that address) can leave the connection open; dropping it
    // ends the attempt like any other failure.
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    QObject::connect(&socket, &QWebSocket::errorOccurred, &socket, [&] { socket.abort(); });
#else
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket,
                     [&] { socket.abort(); });
#endif
    QObject::connect(&retry, &QTimer::timeout, &socket, [&] {
        if (!hooks.stopping())
            socket.open(QUrl(hooks.url));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [&](const QString &text) { hooks.text_message(text.toUtf8()); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                     [&](const QByteArray &data) { hooks.binary_message(data); });

    socket.open(QUrl(hooks.url));
    // The thread's dispatcher runs the socket and the timer; a plain loop over it can be ended from
    // another thread with one wake-up.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    while (dispatcher && !hooks.stopping())
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    retry.stop();
    socket.abort();
}
