#include "ftpserver/ratelimit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline::ftpserver {

RateLimiter::RateLimiter(int64_t bytesPerSecond, Clock::time_point start_) : rate(bytesPerSecond), start(start_) {}

RateLimiter::Clock::duration RateLimiter::Reserve(int64_t n, Clock::time_point now) {
    if (rate <= 0) return Clock::duration::zero();
    std::lock_guard lock(mu);
    count += n;
    // When the bytes counted so far should have been done at this pace.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(count) / static_cast<double>(rate)));
    return due > now ? due - now : Clock::duration::zero();
}

boost::asio::awaitable<void> RateLimiter::Wait(int64_t n) {
    const auto delay = Reserve(n, Clock::now());
    if (delay <= Clock::duration::zero()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tessaline::ftpserver
