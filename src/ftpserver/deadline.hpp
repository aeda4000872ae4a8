// A deadline for the operations of one strand: when it passes before it is
// disarmed or armed again, its action runs (usually cancelling a socket).
//
// Arming is on the path of every command and every data read, so it only
// records the new due time: the timer is moved only when the deadline comes
// sooner than the pending wait, and a wait that ends early waits again for
// the due time. A disarmed deadline lets its pending wait run out instead
// of cancelling it; the wait holds no reference to the action.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tessaline::ftpserver {

class Deadline {
public:
    using Clock = boost::asio::steady_timer::clock_type;

    explicit Deadline(const boost::asio::any_io_executor& ex)
        : state(std::make_shared<State>(ex)) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The action runs on the timer's executor; it must keep alive what it
    // touches.
    void Arm(std::chrono::nanoseconds after, std::function<void()> onExpire) {
        State& s = *state;
        s.expired = false;
        s.action = std::move(onExpire);
        s.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(after);
        if (s.waiting && s.timer.expiry() <= s.due) return;
        wait(state);
    }
    void Disarm() { state->action = nullptr; }
    // The last armed deadline passed.
    bool Expired() const { return state->expired; }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        Clock::time_point due{};
        std::function<void()> action;  // empty while disarmed
        uint64_t generation = 0;       // of the wait in progress
        bool waiting = false;
        bool expired = false;
    };

    static void wait(const std::shared_ptr<State>& armed) {
        const uint64_t generation = ++armed->generation;
        armed->waiting = true;
        armed->timer.expires_at(armed->due);
        armed->timer.async_wait([weak = std::weak_ptr<State>(armed), generation](const boost::system::error_code& ec) {
            // Gone with its deadline, or replaced by a sooner wait.
            const auto s = weak.lock();
            if (!s || s->generation != generation) return;
            s->waiting = false;
            if (ec || !s->action) return;
            if (Clock::now() < s->due) {
                wait(s);
                return;
            }
            s->expired = true;
            auto fn = std::move(s->action);
            s->action = nullptr;
            fn();
        });
    }

    std::shared_ptr<State> state;
};

}  // namespace tessaline::ftpserver
