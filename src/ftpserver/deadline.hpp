// A deadline for the operations of one strand: when it passes before it is
// disarmed or armed again, its action runs (usually cancelling a socket).
//
// Arming is on the path of every command and every data read, so it only
// records the new due time: the timer is moved only when the deadline comes
// sooner than the pending wait, and a wait that ends early waits again for
// the due time. A disarmed deadline lets its pending wait run out instead
// of cancelling it, but drops its action at once. Only the pending wait
// holds the action, as a plain timer wait would: whatever the action keeps
// alive is let go when the wait's executor drops its handlers.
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

    explicit Deadline(const boost::asio::any_io_executor& ex) : timer(ex), shared(std::make_shared<Shared>()) {}
    // A wait that completed but has not run yet finds its deadline gone.
    ~Deadline() { ++shared->generation; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The action runs on the timer's executor; it must keep alive what it
    // touches.
    void Arm(std::chrono::nanoseconds after, std::function<void()> onExpire) {
        shared->expired = false;
        const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(after);
        if (const auto pending = slot.lock(); pending && timer.expiry() <= due) {
            pending->due = due;
            pending->action = std::move(onExpire);
            return;
        }
        auto fresh = std::make_shared<Slot>(due, std::move(onExpire));
        slot = fresh;
        timer.expires_at(due);
        wait(std::move(fresh));
    }
    void Disarm() {
        if (const auto pending = slot.lock()) pending->action = nullptr;
    }
    // The last armed deadline passed.
    bool Expired() const { return shared->expired; }

private:
    struct Slot {
        Slot(Clock::time_point d, std::function<void()> a) : due(d), action(std::move(a)) {}
        Clock::time_point due;
        std::function<void()> action;  // empty once disarmed
    };
    struct Shared {
        uint64_t generation = 0;  // of the wait in progress
        bool expired = false;
    };

    void wait(std::shared_ptr<Slot> pending) {
        const uint64_t generation = ++shared->generation;
        timer.async_wait([this, s = shared, pending = std::move(pending), generation](
                             const boost::system::error_code& ec) mutable {
            // Replaced by a sooner wait, or the deadline is gone.
            if (s->generation != generation || ec || !pending->action) return;
            if (Clock::now() < pending->due) {
                timer.expires_at(pending->due);
                wait(std::move(pending));
                return;
            }
            s->expired = true;
            auto fn = std::move(pending->action);
            // An action that arms the deadline again starts a wait of its own.
            pending.reset();
            fn();
        });
    }

    boost::asio::steady_timer timer;
    std::shared_ptr<Shared> shared;
    std::weak_ptr<Slot> slot;  // held by the pending wait
};

}  // namespace tessaline::ftpserver
