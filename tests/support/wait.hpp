// Waiting for a condition that background work brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessaline::testsupport {

// Checks `condition` every few milliseconds until it holds (true) or the
// limit passes (false).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tessaline::testsupport
