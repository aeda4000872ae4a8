// Running calls at the same moment, for tests of operations that race.
#pragma once

#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace tessaline::testsupport {

// Runs each call on its own thread, releases them together once every
// thread is up, and returns when all have finished. Threads that start one
// after the other would mostly run their calls one after the other too.
inline void runTogether(const std::vector<std::function<void()>>& calls) {
    std::latch ready(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (const auto& call : calls) {
        threads.emplace_back([&ready, &call] {
            ready.arrive_and_wait();
            call();
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace tessaline::testsupport
