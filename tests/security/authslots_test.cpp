#include "security/authslots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessaline::security {
namespace {

constexpr auto kNoLimit = base::Duration::zero();

// Takes every slot for the life of the object.
struct AllSlotsHeld {
    AllSlotsHeld() {
        for (int i = 0; i < AuthSlotCapacity(); ++i) EXPECT_TRUE(AcquireAuthSlot(nullptr, kNoLimit));
    }
    ~AllSlotsHeld() {
        for (int i = 0; i < AuthSlotCapacity(); ++i) ReleaseAuthSlot();
    }
};

TEST(AuthSlots, CapacityIsLogicalProcessorsAtLeastTwo) {
    EXPECT_EQ(AuthSlotCapacity(), std::max(2, static_cast<int>(std::thread::hardware_concurrency())));
}

TEST(AuthSlots, TimeLimitEndsTheWaitWhenAllAreHeld) {
    AllSlotsHeld held;
    EXPECT_FALSE(AcquireAuthSlot(nullptr, std::chrono::milliseconds(1)));
}

TEST(AuthSlots, CancelEndsTheWait) {
    AllSlotsHeld held;
    const auto ended = base::Context::withCancel(base::Context::background());
    ended->cancel();
    EXPECT_FALSE(AcquireAuthSlot(ended, kNoLimit));

    const auto ctx = base::Context::withCancel(base::Context::background());
    bool acquired = true;
    std::thread waiter([&] { acquired = AcquireAuthSlot(ctx, kNoLimit); });
    ctx->cancel();
    waiter.join();
    EXPECT_FALSE(acquired);
}

TEST(AuthSlots, ReleaseHandsTheSlotToAWaiter) {
    AllSlotsHeld held;
    bool acquired = false;
    std::thread waiter([&] { acquired = AcquireAuthSlot(nullptr, kNoLimit); });
    ReleaseAuthSlot();
    waiter.join();
    EXPECT_TRUE(acquired);  // and the holder count is back to full for `held`
}

TEST(AuthSlots, ExtraReleaseDoesNotGrowThePool) {
    ReleaseAuthSlot();
    AllSlotsHeld held;
    EXPECT_FALSE(AcquireAuthSlot(nullptr, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tessaline::security
