// A deadline for the operations of one strand: when it passes before it is
// disarmed or armed again, its action runs (usually cancelling a socket).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tessaline::ftpserver {

class Deadline {
public:
    explicit Deadline(const boost::asio::any_io_executor& ex) : timer(ex), state(std::make_shared<State>()) {}

    // The action runs on the timer's executor; it must keep alive what it
    // touches.
    void Arm(std::chrono::nanoseconds after, std::function<void()> onExpire) {
        const uint64_t generation = ++state->generation;
        state->expired = false;
        timer.expires_after(after);
        timer.async_wait([s = state, generation, fn = std::move(onExpire)](const boost::system::error_code& ec) {
            // A wait completed just before a later Arm or Disarm is stale.
            if (ec || s->generation != generation) return;
            s->expired = true;
            fn();
        });
    }
    void Disarm() {
        ++state->generation;
        timer.cancel();
    }
    // The last armed deadline passed.
    bool Expired() const { return state->expired; }

private:
    struct State {
        uint64_t generation = 0;
        bool expired = false;
    };
    boost::asio::steady_timer timer;
    std::shared_ptr<State> state;
};

}  // namespace tessaline::ftpserver
