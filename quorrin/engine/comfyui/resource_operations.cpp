/*
 * Lets one resource operation run at a time. An atomic flag decides who holds the slot, a mutex
 * guards the holder's name for messages, and the returned Scope releases both.
 */
#include "quorrin/engine/comfyui/resource_operations.h"

using namespace Qt::StringLiterals;

namespace quorrin {

ResourceOperationCoordinator::Scope::~Scope()
{
    if (m_owner)
        m_owner->release();
}

ResourceOperationCoordinator::Scope ResourceOperationCoordinator::operation(const QString &name)
{
    bool expected = false;
    if (!m_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        // The holder sets its name after taking the flag, so the name can still be empty here.
        QString active = active_operation();
        if (active.isEmpty())
            active = u"another resource operation"_s;
        throw ResourceBusyError(u"Cannot start %1; %2 is already running."_s.arg(name, active));
    }
    {
        const std::lock_guard lock(m_name_lock);
        m_active = name;
    }
    return Scope(this);
}

QString ResourceOperationCoordinator::active_operation() const
{
    const std::lock_guard lock(m_name_lock);
    return m_active;
}

void ResourceOperationCoordinator::release()
{
    {
        // The name is cleared before the flag drops; otherwise it could erase the next holder's
        // name.
        const std::lock_guard lock(m_name_lock);
        m_active.clear();
    }
    m_busy.store(false, std::memory_order_release);
}

ResourceOperationCoordinator &resource_operations()
{
    static ResourceOperationCoordinator coordinator;
    return coordinator;
}

} // namespace quorrin
