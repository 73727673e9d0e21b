#pragma once

// The one slot for resource operations (scan, download, install) of this process: at most one runs at
// a time, and a second one is refused at once rather than queued behind a long download.
//
//     {
//         const auto scope = resource_operations().operation(u"resource scan"_s); // throws when busy
//         ... the scan ...
//     } // the slot is free again, also when the scan threw
//
// Thread-safe; taking the slot never blocks.

#include "quorrin/engine/core/errors.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace quorrin {

// "Cannot start <name>; <active name> is already running."
class ResourceBusyError : public Error {
public:
    using Error::Error;
};

class ResourceOperationCoordinator {
public:
    // Holds the slot until destroyed. Movable, so a function can hand it to its caller.
    class Scope {
    public:
        Scope(Scope &&other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
        Scope &operator=(Scope &&) = delete;
        ~Scope();

    private:
        friend class ResourceOperationCoordinator;
        explicit Scope(ResourceOperationCoordinator *owner) : m_owner(owner) {}
        ResourceOperationCoordinator *m_owner;
    };

    // Takes the slot for an operation called name, or throws ResourceBusyError when another one holds
    // it ("another resource operation" stands in for an unnamed holder).
    [[nodiscard]] Scope operation(const QString &name);
    // The running operation's name; empty when the slot is free.
    QString active_operation() const;

private:
    void release();

    // A flag rather than a mutex: the slot may be released on another thread than the one that took it.
    std::atomic<bool> m_busy{false};
    mutable std::mutex m_name_lock;
    QString m_active;
};

// The process-wide coordinator.
ResourceOperationCoordinator &resource_operations();

} // namespace quorrin
