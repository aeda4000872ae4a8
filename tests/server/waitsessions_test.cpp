#include "server/waitsessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace tessaline::server {
namespace {

using namespace std::chrono_literals;

TEST(WaitSessions, TrueWhenTheWaitReturnsInTime) {
    bool ran = false;
    EXPECT_TRUE(waitSessions([&] { ran = true; }, 1h));
    EXPECT_TRUE(ran);
}

TEST(WaitSessions, FalseWhenTheLimitPassesFirstAndTheWaitGoesOn) {
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    EXPECT_FALSE(waitSessions([released, finished] {
        released.wait();
        finished->set_value();
    }, 1ms));
    // The wait keeps running after the limit and returns once let go.
    auto done = finished->get_future();
    release->set_value();
    done.wait();
}

}  // namespace
}  // namespace tessaline::server
