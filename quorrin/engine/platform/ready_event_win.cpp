/*
 * Signals a named Windows event for whoever waits on it, holding its own handle no longer than
 * this one call.
 */
#include "quorrin/engine/platform/ready_event.h"

#include <windows.h>

namespace quorrin::platform {

bool set_named_event(const QString &name)
{
    const std::wstring wide = name.toStdWString();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    if (!event)
        return false;
    const bool ok = SetEvent(event) != 0;
    CloseHandle(event);
    return ok;
}

} // namespace quorrin::platform
