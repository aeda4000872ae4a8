// The app lock: which operations it refuses, unlocking with the growing wait
// after wrong passwords, setting, changing and removing the password, and a
// lock that arrives while a password is being checked.
#include "app/applock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/service.hpp"
#include "app/service_fixture.hpp"
#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "base/log.hpp"
#include "support/together.hpp"

using namespace tessaline;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using app::Service;
using namespace app::testing;

constexpr std::string_view kLocked = "Tessaline is locked: enter the app password to continue";
constexpr std::string_view kWrong = "that password is not correct";
constexpr std::string_view kLockedAgain = "the app was locked again; enter the password once more";
constexpr std::string_view kPassword = "app-password";

std::string lockFile(const Fixture& f) { return (fs::path(f.store.Dir()) / "lock").string(); }

// A fixture whose store holds an app password, so a new service starts
// locked.
void setStoredPassword(Fixture& f, std::string_view password) {
    auto hash = auth::HashPassword(password);
    ASSERT_TRUE(hash);
    ASSERT_FALSE(f.store.SaveLockHash(*hash));
}

TEST(AppPasswordWait, GrowsAfterTheFourthWrongPasswordUpToFifteenMinutes) {
    const std::pair<int, std::chrono::seconds> cases[] = {
        {1, 0s},  {2, 0s},   {3, 0s},   {4, 0s},   {5, 30s},  {6, 1min},
        {7, 2min}, {8, 4min}, {9, 8min}, {10, 15min}, {11, 15min}, {40, 15min},
    };
    for (const auto& [wrongNumber, wait] : cases) {
        EXPECT_EQ(app::appPasswordWait(wrongNumber - 1), wait) << "wrong password number " << wrongNumber;
    }
}

TEST(AppPasswordWait, BackoffRefusesUntilTheWaitHasPassedAndRoundsTheRest) {
    using Clock = app::PasswordBackoff::Clock;
    const Clock::time_point t0{};
    app::PasswordBackoff backoff;
    for (int i = 0; i < 4; ++i) {
        backoff.failed(t0);
        EXPECT_EQ(backoff.retryWait(t0).message(), "") << "after wrong password " << i + 1;
    }
    backoff.failed(t0);
    const std::pair<Clock::duration, std::string> waits[] = {
        {0s, "too many wrong passwords: try again in 30s"},
        {400ms, "too many wrong passwords: try again in 30s"},
        {29'400ms, "too many wrong passwords: try again in 1s"},
        {30s, ""},
    };
    for (const auto& [elapsed, want] : waits) {
        EXPECT_EQ(backoff.retryWait(t0 + elapsed).message(), want) << (elapsed / 1ms) << " ms later";
    }
    // Longer waits read in minutes and seconds.
    backoff.failed(t0 + 30s);
    backoff.failed(t0 + 30s);
    EXPECT_EQ(backoff.retryWait(t0 + 30s).message(), "too many wrong passwords: try again in 2m0s");
    for (int i = 0; i < 5; ++i) backoff.failed(t0 + 30s);
    EXPECT_EQ(backoff.retryWait(t0 + 30s).message(), "too many wrong passwords: try again in 15m0s");

    backoff.succeeded();
    EXPECT_EQ(backoff.failures(), 0);
    backoff.failed(t0 + 1h);
    EXPECT_EQ(backoff.retryWait(t0 + 1h).message(), "");
}

// Every operation the lock guards, each reduced to its error message.
struct GuardedOperation {
    std::string name;
    std::function<std::string(Service&)> call;
};

std::vector<GuardedOperation> guardedOperations(Fixture& f, int port) {
    auto message = [](const auto& result) { return result ? std::string() : result.error().message(); };
    return {
        {"Profile", [=](Service& s) { return message(s.Profile()); }},
        {"LiveProfile", [=](Service& s) { return message(s.LiveProfile()); }},
        // A version from the future: past the guard it fails on the version
        // and changes nothing.
        {"SaveProfile", [&f, port](Service& s) { return s.SaveProfile(f.ftpSetup(port), 1000).message(); }},
        {"Start", [&f, port](Service& s) { return s.Start(f.ftpSetup(port), 1000).message(); }},
        {"StartSaved", [](Service& s) { return s.StartSaved().message(); }},
        {"Stop", [](Service& s) { return s.Stop().message(); }},
        {"PickFolder", [=](Service& s) { return message(s.PickFolder()); }},
        {"PickFile", [=](Service& s) { return message(s.PickFile()); }},
        {"ListFolder", [=](Service& s) { return message(s.ListFolder("/", true)); }},
        {"ClearLogs", [](Service& s) { return s.ClearLogs().message(); }},
        {"ExportLogs", [=](Service& s) { return message(s.ExportLogs()); }},
        {"LogSettings", [=](Service& s) { return message(s.LogSettings()); }},
        {"SaveLogSettings",
         [&f](Service& s) { return s.SaveLogSettings({f.logDir, 1024, 0, true, 365}).message(); }},
        {"OpenLogFolder", [](Service& s) { return s.OpenLogFolder().message(); }},
        {"VerifyAudit", [=](Service& s) { return message(s.VerifyAudit()); }},
        {"Settings", [=](Service& s) { return message(s.Settings()); }},
        {"SaveSettings", [](Service& s) { return s.SaveSettings(app::SettingsView{}).message(); }},
        // A new password that is too short: past the guard nothing changes.
        {"SetAppPassword", [](Service& s) { return s.SetAppPassword(kPassword, "short").message(); }},
    };
}

TEST(AppLock, EveryGuardedOperationIsRefusedOnlyWhileLocked) {
    Fixture f;
    const int port = freePort();
    {
        app::Profile saved = f.ftpSetup(port);
        ASSERT_FALSE(saved.hashPasswords(nullptr));
        ASSERT_FALSE(f.store.SaveProfile(saved));
    }
    setStoredPassword(f, kPassword);
    auto logs = std::make_shared<app::LogBuffer>();
    auto s = Service::New(f.host, f.store, logs);
    ASSERT_TRUE(s->State().Locked);

    const auto operations = guardedOperations(f, port);
    for (const auto& op : operations) EXPECT_EQ(op.call(*s), kLocked) << op.name;
    EXPECT_TRUE(s->Addresses().empty());
    logs->Write("2026/01/02 03:04:05 [INFO] while locked\n");
    EXPECT_TRUE(s->Logs().empty());
    EXPECT_EQ(f.host->count("log"), 0u);
    // Nothing was started, saved or stopped behind the lock.
    EXPECT_FALSE(s->State().Running);
    EXPECT_TRUE(f.auditOf("app.sharing_started").empty());
    EXPECT_TRUE(f.auditOf("app.sharing_stopped").empty());
    EXPECT_TRUE(f.auditOf("app.logs_cleared").empty());

    ASSERT_EQ(s->Unlock(kPassword).message(), "");
    for (const auto& op : operations) EXPECT_NE(op.call(*s), kLocked) << op.name;
    logs->Write("2026/01/02 03:04:06 [INFO] after unlocking\n");
    EXPECT_EQ(s->Logs().back(), "2026/01/02 03:04:06 [INFO] after unlocking");
    EXPECT_EQ(f.host->count("log"), 1u);
    // Past the guard, StartSaved started sharing and Stop ended it.
    EXPECT_EQ(f.auditOf("app.sharing_started").size(), 1u);
    EXPECT_EQ(f.auditOf("app.sharing_stopped").size(), 1u);
    ASSERT_EQ(s->ServiceShutdown().message(), "");
}

TEST(AppLock, LockAndUnlockWithTheirAuditLinesAndEvents) {
    Fixture f;
    auto logs = std::make_shared<app::LogBuffer>();
    base::CapturedLog captured;
    auto s = Service::New(f.host, f.store, logs);

    // Without a password, Lock changes nothing visible.
    const size_t statesBefore = f.host->count("state");
    s->Lock();
    EXPECT_FALSE(s->State().Locked);
    EXPECT_FALSE(s->State().LockEnabled);
    EXPECT_EQ(f.host->count("state"), statesBefore);
    EXPECT_TRUE(f.auditOf("app.lock").empty());

    ASSERT_EQ(s->SetAppPassword("ignored while none is set", kPassword).message(), "");
    EXPECT_TRUE(s->State().LockEnabled);
    EXPECT_FALSE(s->State().Locked) << "setting a password does not lock";

    s->Lock();
    s->Lock();
    EXPECT_TRUE(s->State().Locked);
    EXPECT_EQ(f.auditOf("app.lock").size(), 1u) << "only the first lock is a change";
    EXPECT_TRUE(captured.contains("[INFO] App locked"));

    EXPECT_EQ(s->Unlock("not the password").message(), kWrong);
    EXPECT_TRUE(s->State().Locked);
    EXPECT_TRUE(captured.contains("[WARN] Wrong app password entered"));
    logs->Write("2026/01/02 03:04:05 [INFO] while locked\n");
    EXPECT_EQ(f.host->count("log"), 0u) << "no log line reaches the window while locked";

    ASSERT_EQ(s->Unlock(kPassword).message(), "");
    EXPECT_FALSE(s->State().Locked);
    EXPECT_TRUE(captured.contains("[INFO] App unlocked"));
    logs->Write("2026/01/02 03:04:06 [INFO] unlocked again\n");
    EXPECT_EQ(f.host->count("log"), 1u);
    // Unlocking an unlocked app succeeds without an audit line.
    ASSERT_EQ(s->Unlock("anything").message(), "");

    auto unlocks = f.auditOf("app.unlock");
    ASSERT_EQ(unlocks.size(), 2u);
    EXPECT_EQ(unlocks[0].outcome, "failure");
    EXPECT_EQ(unlocks[0].error, kWrong);
    EXPECT_EQ(unlocks[1].outcome, "success");
    EXPECT_EQ(f.auditOf("app.password_set").size(), 1u);
}

TEST(AppLock, WrongPasswordsMakeTheNextAttemptWaitWithoutACheck) {
    Fixture f;
    setStoredPassword(f, kPassword);
    auto s = f.service();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(s->Unlock("guess").message(), kWrong) << "wrong password " << i;

    const uint64_t checks = auth::bcryptComparisonCount();
    EXPECT_EQ(s->Unlock(kPassword).message(), "too many wrong passwords: try again in 30s");
    EXPECT_EQ(auth::bcryptComparisonCount(), checks) << "no password is checked during the wait";
    EXPECT_TRUE(s->State().Locked);
    EXPECT_EQ(f.auditOf("app.unlock").size(), 5u) << "a refused attempt is neither audited nor counted";
}

TEST(AppLock, RightPasswordResetsTheCount) {
    Fixture f;
    setStoredPassword(f, kPassword);
    auto s = f.service();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(s->Unlock("guess").message(), kWrong);
    ASSERT_EQ(s->Unlock(kPassword).message(), "");
    s->Lock();
    EXPECT_EQ(s->Unlock("guess").message(), kWrong);
    EXPECT_EQ(s->Unlock(kPassword).message(), "") << "one wrong password after the reset causes no wait";
}

TEST(AppLock, WrongCurrentPasswordsCountTowardsTheSameWait) {
    Fixture f;
    setStoredPassword(f, kPassword);
    auto s = f.service();
    ASSERT_EQ(s->Unlock(kPassword).message(), "");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s->SetAppPassword("guess", "new-password").message(), "the current password is not correct");
    }
    EXPECT_EQ(s->SetAppPassword(kPassword, "new-password").message(), "too many wrong passwords: try again in 30s");
    s->Lock();
    EXPECT_EQ(s->Unlock(kPassword).message(), "too many wrong passwords: try again in 30s");
    EXPECT_TRUE(f.auditOf("app.password_changed").empty());
}

TEST(AppLock, NewPasswordLengthIsCountedInCharactersAndBoundedInBytes) {
    const std::string accented = "\xc3\xa9";  // é, two bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string password, want;
    };
    const Case cases[] = {
        {times(accented, 5), "use at least 6 characters"},
        {"abcde", "use at least 6 characters"},
        {"abcdef", ""},
        {times(accented, 6), ""},
        {times(accented, 36), ""},
        {times(accented, 40), "use at most 72 bytes (fewer characters if some are not plain letters)"},
        {std::string(73, 'a'), "use at most 72 bytes (fewer characters if some are not plain letters)"},
    };
    for (const auto& c : cases) {
        Fixture f(false);
        auto s = f.service();
        EXPECT_EQ(s->SetAppPassword("", c.password).message(), c.want) << c.password.size() << " bytes";
        EXPECT_EQ(s->State().LockEnabled, c.want.empty());
        EXPECT_EQ(fs::exists(lockFile(f)), c.want.empty());
    }
}

TEST(AppLock, PasswordIsSetChangedAndRemovedAndKeptInTheStore) {
    Fixture f;
    base::CapturedLog captured;
    {
        auto s = f.service();
        ASSERT_EQ(s->SetAppPassword("", kPassword).message(), "");
        EXPECT_TRUE(captured.contains("[INFO] App password set"));
    }
    const std::string firstHash = f.store.LoadLockHash();
    EXPECT_TRUE(auth::IsPasswordHash(firstHash));
    EXPECT_EQ(firstHash.find(kPassword), std::string::npos);

    // The next start is locked and takes the stored password.
    auto s = f.service();
    EXPECT_TRUE(s->State().Locked);
    ASSERT_EQ(s->Unlock(kPassword).message(), "");

    EXPECT_EQ(s->SetAppPassword("wrong", "second-password").message(), "the current password is not correct");
    EXPECT_EQ(f.store.LoadLockHash(), firstHash);
    ASSERT_EQ(s->SetAppPassword(kPassword, "second-password").message(), "");
    EXPECT_TRUE(captured.contains("[INFO] App password changed"));
    EXPECT_NE(f.store.LoadLockHash(), firstHash);
    s->Lock();
    EXPECT_EQ(s->Unlock(kPassword).message(), kWrong);
    ASSERT_EQ(s->Unlock("second-password").message(), "");

    EXPECT_EQ(s->SetAppPassword("wrong", "").message(), "the current password is not correct");
    ASSERT_EQ(s->SetAppPassword("second-password", "").message(), "");
    EXPECT_TRUE(captured.contains("[INFO] App password removed"));
    EXPECT_FALSE(fs::exists(lockFile(f)));
    EXPECT_FALSE(s->State().LockEnabled);
    s->Lock();
    EXPECT_FALSE(s->State().Locked);
    EXPECT_FALSE(f.service()->State().Locked) << "the next start is unlocked";

    EXPECT_EQ(f.auditOf("app.password_set").size(), 1u);
    EXPECT_EQ(f.auditOf("app.password_changed").size(), 1u);
    EXPECT_EQ(f.auditOf("app.password_removed").size(), 1u);
}

TEST(AppLock, FailedWriteOfTheHashChangesNothing) {
    Fixture f;
    auto s = f.service();
    // A folder in the way of the lock file makes the write fail.
    fs::create_directories(fs::path(lockFile(f)) / "in-the-way");
    EXPECT_NE(s->SetAppPassword("", kPassword).message(), "");
    EXPECT_FALSE(s->State().LockEnabled);
    s->Lock();
    EXPECT_FALSE(s->State().Locked);
    EXPECT_TRUE(f.auditOf("app.password_set").empty());
}

TEST(AppLock, StoredTextThatIsNoHashMatchesNoPassword) {
    Fixture f;
    ASSERT_FALSE(f.store.SaveLockHash("plain-text"));
    auto s = f.service();
    EXPECT_TRUE(s->State().Locked);
    EXPECT_EQ(s->Unlock("plain-text").message(), kWrong);
    EXPECT_TRUE(s->State().Locked);
}

// A lock requested while a password is being checked wins: the check's
// operation fails and the app stays locked. The lock is sent as soon as the
// check has begun; should the check finish first on a very busy machine, the
// operation succeeds and the lock after it holds, so a few rounds are run.
TEST(AppLock, LockDuringThePasswordCheckWins) {
    struct Case {
        std::string name;
        bool startLocked;
        std::function<base::Error(Service&)> call;
    };
    const Case cases[] = {
        {"Unlock", true, [](Service& s) { return s.Unlock(kPassword); }},
        {"SetAppPassword", false, [](Service& s) { return s.SetAppPassword(kPassword, "another-password"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(false);
        setStoredPassword(f, kPassword);
        const std::string storedHash = f.store.LoadLockHash();
        auto s = f.service();
        bool lockWon = false;
        for (int round = 0; round < 5 && !lockWon; ++round) {
            if (!c.startLocked) {
                ASSERT_EQ(s->Unlock(kPassword).message(), "");
            }
            const uint64_t checks = auth::bcryptComparisonCount();
            base::Error result;
            std::atomic<bool> returned{false};
            std::thread worker([&] {
                result = c.call(*s);
                returned = true;
            });
            // A call that returns without checking (the app was not locked) ends the wait too.
            while (auth::bcryptComparisonCount() == checks && !returned) std::this_thread::yield();
            s->Lock();
            worker.join();
            EXPECT_TRUE(s->State().Locked);
            if (result.message() == kLockedAgain) {
                lockWon = true;
            } else {
                ASSERT_EQ(result.message(), "");
                if (!c.startLocked) break;  // the password changed: the next round would test nothing new
            }
        }
        EXPECT_TRUE(lockWon);
        EXPECT_EQ(f.store.LoadLockHash(), storedHash) << "a lost change leaves the stored password as it was";
    }
}

// Many unlocks and locks at once, for the sanitizers: every unlock ends in
// one of its three answers and the last lock holds.
TEST(AppLock, ConcurrentUnlocksAndLocks) {
    Fixture f(false);
    setStoredPassword(f, kPassword);
    auto s = f.service();
    std::vector<std::function<void()>> callers;
    std::mutex mu;
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                base::Error err = s->Unlock(i % 2 == 0 ? std::string(kPassword) : "guess");
                s->Lock();
                (void)s->State();
                std::lock_guard lock(mu);
                answers.push_back(err.message());
            }
        });
    }
    testsupport::runTogether(callers);
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer.empty() || answer == kWrong || answer == kLockedAgain) << answer;
    }
    EXPECT_TRUE(s->State().Locked);
    EXPECT_EQ(s->Unlock(kPassword).message(), "");
}

}  // namespace
