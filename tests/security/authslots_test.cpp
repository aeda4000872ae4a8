#include "security/authslots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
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

// The sign-in rules around a password check, with a protector whose clock
// the test moves (one wrong password blocks for a minute).
class GuardedCheckTest : public ::testing::Test {
protected:
    GuardedCheckTest() { protector.SetCallbacks({.OnUnblockUser = [this](const std::string&) { onUnblock(); }}); }

    GuardedCheck run(const base::ContextPtr& cancel = nullptr, base::Duration limit = kNoLimit) {
        return RunGuardedCheck(&protector, "alice", "192.0.2.7", cancel, limit, [this] {
            ++checks;
            // The slot is held while the check runs.
            slotHeldDuringCheck = !allSlotsFree();
        });
    }
    bool allSlotsFree() {
        std::vector<bool> taken;
        while (AcquireAuthSlot(nullptr, std::chrono::milliseconds(1))) taken.push_back(true);
        for (std::size_t i = 0; i < taken.size(); ++i) ReleaseAuthSlot();
        return taken.size() == static_cast<std::size_t>(AuthSlotCapacity());
    }

    base::TimePoint clock = base::now();
    BruteForceProtector protector{1, 1, [this] { return clock; }};
    std::function<void()> onUnblock = [] {};
    int checks = 0;
    bool slotHeldDuringCheck = false;
};

TEST_F(GuardedCheckTest, ChecksWithASlotHeldAndGivesItBack) {
    EXPECT_EQ(run(), GuardedCheck::Checked);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(slotHeldDuringCheck);
    EXPECT_TRUE(allSlotsFree());
    EXPECT_EQ(RunGuardedCheck(nullptr, "alice", "192.0.2.7", nullptr, kNoLimit, [this] { ++checks; }),
              GuardedCheck::Checked);
    EXPECT_EQ(checks, 2);
}

TEST_F(GuardedCheckTest, RefusesBlockedNamesAndRunsOutOfSlots) {
    protector.RegisterFailure("alice", "192.0.2.7");
    EXPECT_EQ(run(), GuardedCheck::Blocked);
    clock += std::chrono::minutes(2);
    {
        AllSlotsHeld held;
        EXPECT_EQ(run(nullptr, std::chrono::milliseconds(1)), GuardedCheck::NoSlot);
        const auto ended = base::Context::withCancel(base::Context::background());
        ended->cancel();
        EXPECT_EQ(run(ended), GuardedCheck::NoSlot);
    }
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(allSlotsFree());
}

TEST_F(GuardedCheckTest, ABlockThatStartsDuringTheWaitIsSeenWithTheSlot) {
    // An ended block, lifted by the first look at the blocks: that look
    // tells the test the check is past it and about to wait for a slot.
    protector.RegisterFailure("alice", "192.0.2.7");
    clock += std::chrono::minutes(2);
    std::promise<void> pastFirstLook;
    onUnblock = [&] { pastFirstLook.set_value(); };

    const int capacity = AuthSlotCapacity();
    for (int i = 0; i < capacity; ++i) ASSERT_TRUE(AcquireAuthSlot(nullptr, kNoLimit));
    auto result = std::async(std::launch::async, [this] { return run(); });
    pastFirstLook.get_future().wait();
    protector.RegisterFailure("alice", "192.0.2.7");  // blocked again, meanwhile
    ReleaseAuthSlot();
    EXPECT_EQ(result.get(), GuardedCheck::Blocked);
    for (int i = 1; i < capacity; ++i) ReleaseAuthSlot();
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(allSlotsFree());
}

}  // namespace
}  // namespace tessaline::security
