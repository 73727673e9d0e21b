#pragma once

#include <chrono>

namespace quorrin {

class CancelFlag;

// Time source and sleeper of the waiting loops (server readiness, result polling). Loops take one as a
// parameter so that tests can substitute a clock that advances virtual time: a three-second poll interval
// then costs nothing.
class PollClock {
public:
    virtual ~PollClock() = default;
    virtual std::chrono::steady_clock::time_point now() const;
    // Sleeps for `duration`, returning early once `cancel` (may be null) is set, so that a stop request
    // does not have to wait for the whole interval.
    virtual void sleep_for(std::chrono::milliseconds duration, const CancelFlag *cancel);
};

// The steady-clock implementation shared by every loop that is given no clock.
PollClock &default_poll_clock();

} // namespace quorrin
