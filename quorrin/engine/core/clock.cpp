/*
 * Implements the poll clock on the steady clock, which wall-clock changes do not move, with a
 * sleep that a cancel flag can cut short.
 */
#include "quorrin/engine/core/clock.h"

#include "quorrin/engine/core/jobs.h"

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;

namespace quorrin {

std::chrono::steady_clock::time_point PollClock::now() const
{
    return std::chrono::steady_clock::now();
}

void PollClock::sleep_for(std::chrono::milliseconds duration, const CancelFlag *cancel)
{
    // Short naps: a stop request is noticed within 50 ms.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (true) {
        if (cancel && cancel->is_set())
            return;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        // A 120 ms wait naps 50, 50 and about 20 ms; measuring against the fixed deadline keeps
        // late wake-ups from adding up.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

PollClock &default_poll_clock()
{
    static PollClock clock;
    return clock;
}

} // namespace quorrin
