// The transfer rate limit of one server, shared by all its data
// connections: the bytes counted so far may not have moved faster than the
// rate since the server was created.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tessaline::ftpserver {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // bytesPerSecond <= 0 means no limit.
    RateLimiter(int64_t bytesPerSecond, Clock::time_point start);

    bool Limited() const { return rate > 0; }
    // Counts n more bytes at `now` and says how long the caller must wait
    // before going on (zero when the transfers are not ahead of the rate).
    Clock::duration Reserve(int64_t n, Clock::time_point now);
    // Counts n bytes and waits as long as Reserve says, on a timer of the
    // calling coroutine's executor.
    boost::asio::awaitable<void> Wait(int64_t n);

private:
    const int64_t rate;
    const Clock::time_point start;
    std::mutex mu;  // guards count
    int64_t count = 0;
};

}  // namespace tessaline::ftpserver
