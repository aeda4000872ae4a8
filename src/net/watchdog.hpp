// A deadline for the operations of one strand that ends them the blunt way:
// when it passes, its action runs (usually closing the connection, which
// fails every pending operation). Moving the expiry wakes the waiting loop,
// which then waits for the new one. Use it from the strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace tessaline::net {

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(const boost::asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}

    void arm(Clock::duration limit) { timer_.expires_after(limit); }
    void armAt(Clock::time_point due) { timer_.expires_at(due); }
    void disarm() { timer_.expires_at(Clock::time_point::max()); }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    // Runs until the expiry passes (then calls `onExpiry` once) or stop() is
    // called. `owner` keeps the object that holds this watchdog alive while
    // it watches.
    template <class OnExpiry>
    boost::asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<void> owner, OnExpiry onExpiry) {
        while (!stopped_) {
            co_await timer_.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
            if (!stopped_ && timer_.expiry() <= Clock::now()) {
                onExpiry();
                break;
            }
        }
    }

private:
    boost::asio::steady_timer timer_;
    bool stopped_ = false;
};

}  // namespace tessaline::net
