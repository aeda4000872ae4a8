#include "security/bruteforce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "security/netaddr.hpp"

namespace tessaline::security {
namespace {

using std::chrono::minutes;

// A clock that moves only when the test says so.
struct ManualClock {
    base::TimePoint now = base::TimePoint(std::chrono::hours(24 * 365 * 50));
    NowFunc fn() {
        return [this] { return now; };
    }
};

// Records every callback as one line, in call order.
struct CallbackLog {
    std::vector<std::string> calls;
    base::TimePoint origin;
    BFCallbacks callbacks() {
        const auto at = [this](base::TimePoint t) {
            return std::to_string(std::chrono::duration_cast<minutes>(t - origin).count()) + "m";
        };
        return BFCallbacks{
            [this, at](const std::string& key, base::TimePoint until) { calls.push_back("block ip " + key + " " + at(until)); },
            [this, at](const std::string& key, base::TimePoint until) { calls.push_back("block user " + key + " " + at(until)); },
            [this](const std::string& key) { calls.push_back("unblock ip " + key); },
            [this](const std::string& key) { calls.push_back("unblock user " + key); },
        };
    }
};

class Protector : public ::testing::Test {
protected:
    ManualClock clock;
    CallbackLog log{{}, clock.now};
    base::CapturedLog captured;  // keeps the warnings out of the test output

    std::unique_ptr<BruteForceProtector> make(int maxTries, int blockMinutes) {
        auto p = std::make_unique<BruteForceProtector>(maxTries, blockMinutes, clock.fn());
        p->SetCallbacks(log.callbacks());
        return p;
    }
    static void fail(BruteForceProtector& p, std::string_view user, std::string_view address, int times) {
        for (int i = 0; i < times; ++i) p.RegisterFailure(user, address);
    }
};

TEST(Fnv1a, StandardValuesAndShard) {
    EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(bfShard("foobar"), 0x68u);
    EXPECT_EQ(bfUserKey("Alice", bfKey("fe80::1:2%eth0")), "Alice@fe80::/64");
}

TEST_F(Protector, NameBlockedAtMaxTriesFromThatAddressOnly) {
    auto p = make(5, 15);
    fail(*p, "alice", "1.2.3.4", 4);
    EXPECT_FALSE(p->IsBlocked("alice", "1.2.3.4").Blocked);
    p->RegisterFailure("alice", "1.2.3.4");

    const BlockStatus blocked = p->IsBlocked("alice", "1.2.3.4");
    EXPECT_TRUE(blocked.Blocked);
    EXPECT_EQ(blocked.Remaining, minutes(15));
    EXPECT_FALSE(p->IsBlocked("alice", "5.6.7.8").Blocked);
    EXPECT_FALSE(p->IsBlocked("bob", "1.2.3.4").Blocked);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"block user alice@1.2.3.4 15m"}));
    EXPECT_TRUE(captured.contains("[WARN] Brute-force: blocking key \"alice@1.2.3.4\" for 15 minutes"));
}

TEST_F(Protector, AddressBlockedAtTwiceMaxTriesAcrossNamesUntilItEnds) {
    auto p = make(5, 15);
    for (int i = 0; i < 9; ++i) p->RegisterFailure("user" + std::to_string(i), "1.2.3.4");
    EXPECT_FALSE(p->IsBlocked("anyone", "1.2.3.4").Blocked);
    p->RegisterFailure("user9", "1.2.3.4");
    EXPECT_EQ(log.calls, (std::vector<std::string>{"block ip 1.2.3.4 15m"}));
    EXPECT_TRUE(captured.contains("[WARN] Brute-force: blocking IP 1.2.3.4 for 15 minutes"));

    EXPECT_EQ(p->IsBlocked("anyone", "1.2.3.4").Remaining, minutes(15));
    clock.now += minutes(5);
    EXPECT_EQ(p->IsBlocked("someone", "1.2.3.4").Remaining, minutes(10));
    EXPECT_FALSE(p->IsBlocked("anyone", "1.2.3.5").Blocked);

    clock.now += minutes(10);  // the end itself is no longer blocked
    log.calls.clear();
    EXPECT_FALSE(p->IsBlocked("anyone", "1.2.3.4").Blocked);
    EXPECT_FALSE(p->IsBlocked("anyone", "1.2.3.4").Blocked);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"unblock ip 1.2.3.4"}));

    // The count started again from zero when the block began.
    fail(*p, "fresh", "1.2.3.4", 1);
    EXPECT_FALSE(p->IsBlocked("other", "1.2.3.4").Blocked);
}

TEST_F(Protector, CallbacksForAddressBeforeUser) {
    auto p = make(1, 10);
    p->RegisterFailure("u", "9.9.9.9");  // user threshold 1, address threshold 2
    p->RegisterFailure("u", "9.9.9.9");
    EXPECT_EQ(log.calls, (std::vector<std::string>{"block user u@9.9.9.9 10m", "block ip 9.9.9.9 10m",
                                                   "block user u@9.9.9.9 10m"}));
}

TEST_F(Protector, AddressesSharingAKeyShareCounts) {
    struct Case {
        const char* first;
        const char* second;
        const char* sameKey;
        const char* otherKey;
    } cases[] = {
        {"2001:db8:1:2::a", "2001:db8:1:2:ffff::b", "2001:db8:1:2::1234", "2001:db8:1:3::a"},
        {"::ffff:10.0.0.1", "10.0.0.1", "::ffff:10.0.0.1", "10.0.0.2"},
        {"fe80::1%eth0", "fe80::2%eth1", "fe80::3", "fe80:0:0:1::1"},
    };
    for (const auto& c : cases) {
        auto p = make(5, 15);
        fail(*p, "carol", c.first, 3);
        fail(*p, "carol", c.second, 2);
        EXPECT_TRUE(p->IsBlocked("carol", c.sameKey).Blocked) << c.first;
        EXPECT_FALSE(p->IsBlocked("carol", c.otherKey).Blocked) << c.first;
    }
}

TEST_F(Protector, SuccessResetsTheNameButNotTheAddress) {
    auto p = make(5, 15);
    fail(*p, "dave", "1.2.3.4", 3);
    p->RegisterSuccess("dave", "1.2.3.4");
    EXPECT_EQ(log.calls, (std::vector<std::string>{"unblock user dave@1.2.3.4"}));

    fail(*p, "dave", "1.2.3.4", 4);  // 4 since the reset: below the name's limit
    EXPECT_FALSE(p->IsBlocked("dave", "1.2.3.4").Blocked);
    fail(*p, "erin", "1.2.3.4", 3);  // 3 + 4 + 3 for the address
    EXPECT_TRUE(p->IsBlocked("frank", "1.2.3.4").Blocked);
}

TEST_F(Protector, SuccessLiftsTheNameBlock) {
    auto p = make(2, 15);
    fail(*p, "gina", "1.2.3.4", 2);
    ASSERT_TRUE(p->IsBlocked("gina", "1.2.3.4").Blocked);
    p->RegisterSuccess("gina", "1.2.3.4");
    EXPECT_FALSE(p->IsBlocked("gina", "1.2.3.4").Blocked);
}

TEST_F(Protector, SwitchedOff) {
    struct Case {
        int maxTries, blockMinutes;
        bool successReported;
    } cases[] = {{0, 15, false}, {-1, 15, false}, {5, 0, true}, {5, -3, true}};
    for (const auto& c : cases) {
        log.calls.clear();
        auto p = make(c.maxTries, c.blockMinutes);
        fail(*p, "henry", "1.2.3.4", 50);
        const BlockStatus status = p->IsBlocked("henry", "1.2.3.4");
        EXPECT_FALSE(status.Blocked);
        EXPECT_EQ(status.Remaining, base::Duration::zero());
        p->RegisterSuccess("henry", "1.2.3.4");
        const std::vector<std::string> expected =
            c.successReported ? std::vector<std::string>{"unblock user henry@1.2.3.4"} : std::vector<std::string>{};
        EXPECT_EQ(log.calls, expected) << c.maxTries << " " << c.blockMinutes;
    }
}

TEST_F(Protector, CleanupForgetsOldAttemptsAndEndedBlocks) {
    auto p = make(5, 15);
    fail(*p, "ivy", "1.2.3.4", 4);
    fail(*p, "jack", "1.2.3.5", 4);
    clock.now += minutes(59);
    p->CleanupOnce(std::chrono::hours(1));
    p->RegisterFailure("jack", "1.2.3.5");  // recent enough: the fifth counts
    EXPECT_TRUE(p->IsBlocked("jack", "1.2.3.5").Blocked);

    clock.now += minutes(2);  // ivy's last failure is now 61 minutes old
    p->CleanupOnce(std::chrono::hours(1));
    p->RegisterFailure("ivy", "1.2.3.4");
    EXPECT_FALSE(p->IsBlocked("ivy", "1.2.3.4").Blocked);

    fail(*p, "kim", "5.5.5.5", 10);
    log.calls.clear();
    clock.now += minutes(12);  // jack's block has 1 minute left, kim's 3
    p->CleanupOnce(std::chrono::hours(1));
    EXPECT_TRUE(log.calls.empty());
    clock.now += minutes(15);
    p->CleanupOnce(std::chrono::hours(1));
    std::sort(log.calls.begin(), log.calls.end());
    EXPECT_EQ(log.calls, (std::vector<std::string>{"unblock ip 5.5.5.5", "unblock user jack@1.2.3.5",
                                                   "unblock user kim@5.5.5.5"}));
    EXPECT_FALSE(p->IsBlocked("kim", "5.5.5.5").Blocked);
}

TEST_F(Protector, CleanupLoopRunsUntilItsContextEnds) {
    auto p = std::make_unique<BruteForceProtector>(1, 1, clock.fn());
    std::promise<std::string> unblocked;
    p->SetCallbacks({.OnUnblockIP = [&](const std::string& key) { unblocked.set_value(key); }});
    fail(*p, "u", "7.7.7.7", 2);
    clock.now += minutes(2);  // fixed before the loop starts reading it

    const auto ctx = base::Context::withCancel(base::Context::background());
    std::thread loop([&] { p->StartCleanupLoop(ctx, std::chrono::milliseconds(1), std::chrono::hours(1)); });
    auto result = unblocked.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), "7.7.7.7");
    ctx->cancel();
    loop.join();  // returns only because the context ended
}

TEST_F(Protector, FullTableDropsOneKeySilently) {
    // 2049 address keys of one shard: the last block pushes one earlier one out.
    std::vector<std::string> addresses;
    for (int i = 0; addresses.size() < BruteForceProtector::kMaxKeysPerTable + 1; ++i) {
        std::string address = "host-" + std::to_string(i);
        if (bfShard(address) == 7) addresses.push_back(std::move(address));
    }
    auto p = make(1, 10);
    for (const auto& address : addresses) fail(*p, "u", address, 2);
    log.calls.clear();

    std::size_t blocked = 0;
    for (const auto& address : addresses) blocked += p->IsBlocked("other", address).Blocked;
    EXPECT_EQ(blocked, BruteForceProtector::kMaxKeysPerTable);
    EXPECT_TRUE(p->IsBlocked("other", addresses.back()).Blocked);
    EXPECT_TRUE(log.calls.empty());  // the dropped block ended without a callback
}

TEST_F(Protector, ConcurrentFailuresAreAllCounted) {
    constexpr int kThreads = 8, kPerThread = 2000;
    BruteForceProtector p(kThreads * kPerThread / 2 + 1, 10, clock.fn());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string user = "t" + std::to_string(t) + "-" + std::to_string(i % 7);
                p.RegisterFailure(user, "2001:db8::" + std::to_string(i % 50 + 1));
                (void)p.IsBlocked(user, "2001:db8::1");
                if (i % 10 == 0) p.RegisterSuccess(user, "2001:db8::2");
                if (t == 0 && i % 50 == 0) p.CleanupOnce(std::chrono::hours(1));
            }
        });
    }
    for (auto& t : threads) t.join();
    // kThreads * kPerThread failures so far; the address limit is two more.
    EXPECT_FALSE(p.IsBlocked("x", "2001:db8::99").Blocked);
    fail(p, "x", "2001:db8::99", 1);
    EXPECT_FALSE(p.IsBlocked("y", "2001:db8::99").Blocked);
    fail(p, "y", "2001:db8::99", 1);
    EXPECT_TRUE(p.IsBlocked("z", "2001:db8::99").Blocked);
}

}  // namespace
}  // namespace tessaline::security
