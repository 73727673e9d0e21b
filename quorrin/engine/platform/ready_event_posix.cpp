#include "quorrin/engine/platform/ready_event.h"

namespace quorrin::platform {

bool set_named_event(const QString &)
{
    // The launcher and its event exist only on Windows: nobody waits for this signal here.
    return false;
}

} // namespace quorrin::platform
