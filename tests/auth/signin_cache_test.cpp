// Remembered sign-ins: how long they live, what makes them stop counting,
// and how a full cache makes room.
#include "auth/signin_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::auth {
namespace {

using namespace std::chrono_literals;

// The cache with a clock the test moves and a password check that counts.
class RememberedSignIns : public ::testing::Test {
protected:
    RememberedSignIns() : cache([this] { return clock; }) {
        Account a;
        a.User = "dana";
        a.Pass = "stored hash 1";
        mgr = NewUserManager({a});
    }

    base::Result<Account> login(const std::string& user, const std::string& password) {
        return cache.authenticate(*mgr, check, user, password);
    }

    base::TimePoint clock = base::now();
    int checks = 0;
    std::string rightPassword = "right";
    SignInCache::PasswordCheck check = [this](std::string_view user, std::string_view password) -> base::Result<Account> {
        ++checks;
        if (password != rightPassword) return base::fail(base::Error("invalid credentials"));
        Account a;
        a.User = std::string(user);
        return a;
    };
    std::shared_ptr<UserManager> mgr;
    SignInCache cache;
};

TEST_F(RememberedSignIns, EntriesLiveTwoMinutes) {
    ASSERT_TRUE(login("dana", "right"));
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(login("dana", "wrong"));
    EXPECT_EQ(checks, 2);
    clock += 119s;
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 2);
    clock += 1s;
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 3);
}

TEST_F(RememberedSignIns, EntriesCountOnlyWhileTheAccountIsUnlockedAndItsPasswordUnchanged) {
    ASSERT_TRUE(login("dana", "right"));
    ASSERT_FALSE(mgr->SetLocked("dana", true));
    login("dana", "right");  // the stand-in check does not look at the lock; the store would refuse
    EXPECT_EQ(checks, 2);
    ASSERT_FALSE(mgr->SetLocked("dana", false));
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 2);

    ASSERT_FALSE(mgr->SetPassword("dana", "changed password"));
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 3);
    ASSERT_TRUE(login("dana", "right"));
    EXPECT_EQ(checks, 3);
    // An account gone since: checked again, and not taken from the cache.
    ASSERT_FALSE(mgr->DeleteAccount("dana"));
    login("dana", "right");
    EXPECT_EQ(checks, 4);
}

TEST_F(RememberedSignIns, AFullCacheDropsExpiredEntriesFirstThenEverything) {
    for (std::size_t i = 0; i < SignInCache::kMaxEntries - 1; ++i) {
        rightPassword = "p" + std::to_string(i);
        ASSERT_TRUE(login("dana", rightPassword));
    }
    clock += 100s;
    rightPassword = "late";
    ASSERT_TRUE(login("dana", "late"));  // the 1024th entry
    clock += 30s;                        // all but "late" have expired
    rightPassword = "new";
    ASSERT_TRUE(login("dana", "new"));
    const int before = checks;
    rightPassword = "late";
    ASSERT_TRUE(login("dana", "late"));
    EXPECT_EQ(checks, before) << "a live entry was dropped while expired ones were there";

    // 1024 live entries: the next one empties the cache.
    for (std::size_t i = 0; checks - before < static_cast<int>(SignInCache::kMaxEntries); ++i) {
        rightPassword = "q" + std::to_string(i);
        ASSERT_TRUE(login("dana", rightPassword));
    }
    rightPassword = "late";
    ASSERT_TRUE(login("dana", "late"));
    EXPECT_EQ(checks, before + static_cast<int>(SignInCache::kMaxEntries) + 1);
}

}  // namespace
}  // namespace tessaline::auth
