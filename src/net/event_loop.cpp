#include "net/event_loop.hpp"

namespace tessaline::net {

void RunEventLoop(boost::asio::io_context& io) {
    using clock = std::chrono::steady_clock;
    IdleSpinPolicy policy;
    while (!io.stopped()) {
        // Everything ready runs first.
        if (io.poll() > 0) continue;
        const auto idleSince = clock::now();
        if (policy.ShouldLook()) {
            bool found = false;
            const auto until = idleSince + IdleSpinPolicy::kLookLimit;
            while (!found && !io.stopped() && clock::now() < until) found = io.poll_one() > 0;
            if (found) {
                policy.Found();
                continue;
            }
            policy.Missed();
        }
        if (io.run_one() == 0) return;  // stopped, or out of work
        policy.Slept(clock::now() - idleSince);
    }
}

}  // namespace tessaline::net
