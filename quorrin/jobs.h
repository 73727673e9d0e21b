#pragma once

#include <QString>

#include <atomic>
#include <functional>

namespace quorrin {

// Cooperative cancellation flag shared between a job and whoever may stop it. Thread-safe.
class CancelFlag {
public:
    void set() { m_set.store(true, std::memory_order_release); }
    void clear() { m_set.store(false, std::memory_order_release); }
    bool is_set() const { return m_set.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_set{false};
};

// One line of text for the job's log.
using LogFn = std::function<void(const QString &line)>;
// Whole percent (0..100) and a short text.
using ProgressFn = std::function<void(int percent, const QString &text)>;

} // namespace quorrin
