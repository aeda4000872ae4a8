// The app lock's slow-down of password guessing: after a few wrong
// passwords in a row, no password is checked until a wait has passed, and
// the wait doubles with every further wrong one up to a ceiling.
#pragma once

#include <chrono>

#include "base/error.hpp"

namespace tessaline::app {

// The wait imposed after a wrong password when `earlierFailures` wrong ones
// came directly before it: none for the first four, then 30 s doubling to
// at most 15 minutes.
std::chrono::seconds appPasswordWait(int earlierFailures);

// Consecutive wrong passwords and the earliest time the next may be checked.
// Not synchronised: its owner guards it. Lives in memory only.
class PasswordBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // Fails with "too many wrong passwords: try again in %s" (the remaining
    // time in whole seconds) while the wait runs.
    base::Error retryWait(Clock::time_point now) const;
    void failed(Clock::time_point now);
    void succeeded() { failures_ = 0; }

    int failures() const { return failures_; }

private:
    int failures_ = 0;
    Clock::time_point retryAt_{};
};

}  // namespace tessaline::app
