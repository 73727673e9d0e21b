#pragma once

// The progress socket's connection loop is a module of its own, "quorrin_progress_socket" beside the
// executable, which ComfyUIProgressListener loads the first time a run follows its renders live. Qt
// WebSockets brings Qt Network and, through it, the proxy and Kerberos libraries: loading them at
// every start would cost the window and command mode more than everything else the engine links.
// The module holds nothing but the loop; what the messages mean stays in the engine.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

namespace quorrin {

struct ProgressSocketHooks {
    QString url; // "ws://host:port/ws?clientId=<id>"
    std::chrono::milliseconds reconnect_interval{3000};
    // Asked after every wake-up of the thread's event loop; true ends the loop.
    std::function<bool()> stopping;
    std::function<void()> connected;
    // The socket is unconnected again (refused, dropped or failed), except while stopping; another
    // attempt follows after reconnect_interval.
    std::function<void(const QString &reason)> disconnected;
    std::function<void(const QByteArray &utf8)> text_message;
    std::function<void(const QByteArray &data)> binary_message;
};

// Connects to hooks.url and keeps trying until hooks.stopping() is true after a wake-up of the calling
// thread's event dispatcher (another thread wakes it with QAbstractEventDispatcher::wakeUp). The hooks
// are called on the calling thread.
using RunProgressSocket = void (*)(const ProgressSocketHooks &hooks);
inline constexpr const char *RUN_PROGRESS_SOCKET_SYMBOL = "qrn_run_progress_socket";

} // namespace quorrin
