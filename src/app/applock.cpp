// The app lock: the password that keeps someone at the computer from
// changing the setup, reading the logs or stopping sharing while the program
// sits in the notification area. Sharing goes on while it is locked.
#include "app/applock.hpp"

#include <algorithm>

#include "app/service.hpp"
#include "auth/password.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/timetext.hpp"
#include "base/utf8.hpp"

namespace tessaline::app {
namespace {

// The first four wrong passwords in a row cost no wait; the fifth is the first to start one.
constexpr int kFreeWrongPasswords = 4;
constexpr auto kFirstWait = std::chrono::seconds(30);
// Bounds the shift in appPasswordWait, so a long run of failures cannot overflow the
// multiplication.
constexpr int kMostDoublings = 10;
constexpr auto kLongestWait = std::chrono::minutes(15);
constexpr size_t kShortestAppPassword = 6;
constexpr size_t kLongestAppPasswordBytes = 72;  // bcrypt reads no further

constexpr std::string_view kWrongPassword = "that password is not correct";
constexpr std::string_view kLockedAgain = "the app was locked again; enter the password once more";

}  // namespace

// With 4 earlier failures the wait is 30 s, with 5 it is 60 s and with 8 it is 480 s; 9 would give
// 960 s and is cut to 900 s.
std::chrono::seconds appPasswordWait(int earlierFailures) {
    if (earlierFailures < kFreeWrongPasswords) return std::chrono::seconds(0);
    const int doublings = std::min(earlierFailures - kFreeWrongPasswords, kMostDoublings);
    return std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
}

// An empty error means a password may be checked now.
base::Error PasswordBackoff::retryWait(Clock::time_point now) const {
    if (now >= retryAt_) return {};
    const auto remaining = base::roundDuration(retryAt_ - now, std::chrono::seconds(1));
    return base::errorf("too many wrong passwords: try again in %s", base::formatDuration(remaining));
}

// The wait depends on the failures before this one, so the count goes up only after it is worked
// out. A zero wait leaves retryAt_ as it was.
void PasswordBackoff::failed(Clock::time_point now) {
    const auto wait = appPasswordWait(failures_);
    ++failures_;
    if (wait > std::chrono::seconds(0)) retryAt_ = now + wait;
}

// Takes mu_ itself, and only after the slow bcrypt check, so callers release mu_ first and other
// users of the state are not held up. The result feeds the backoff: a right password clears the
// run of failures, a wrong one extends it.
bool Service::checkAppPassword(const std::string& hash, std::string_view password) {
    // Anything but a bcrypt hash in the lock file matches no password.
    const bool right = auth::IsPasswordHash(hash) && auth::VerifyPassword(hash, password);
    std::lock_guard lock(mu_);
    if (right) backoff_.succeeded();
    else backoff_.failed(PasswordBackoff::Clock::now());
    return right;
}

base::Error Service::retryWaitLocked() const { return backoff_.retryWait(PasswordBackoff::Clock::now()); }

void Service::Lock() {
    bool justLocked = false;
    {
        std::lock_guard lock(mu_);
        // Counted even when the app is already locked or has no password, so that an Unlock or
        // SetAppPassword still busy with bcrypt notices the request and gives up.
        lockGen_.fetch_add(1);
        // exchange returns the previous state, so the audit line and the notification follow only
        // a real change from unlocked to locked.
        if (!lockHash_.empty()) justLocked = !locked_.exchange(true);
    }
    if (!justLocked) return;
    logging_->auditApp("app.lock", "");
    base::logInfo("App locked");
    notify();
}

// Holding passwordMu_ throughout makes attempts run one after another, so parallel guesses cannot
// all pass the wait check before the first failure is counted. An app that is not locked answers
// success without looking at the password.
base::Error Service::Unlock(std::string_view password) {
    std::lock_guard serial(passwordMu_);
    std::string hash;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (!locked_.load()) return {};
        if (auto err = retryWaitLocked()) return err;
        hash = lockHash_;
        generation = lockGen_.load();
    }
    if (!checkAppPassword(hash, password)) {
        base::logWarn("Wrong app password entered");
        base::Error err{std::string(kWrongPassword)};
        logging_->auditApp("app.unlock", "", err);
        return err;
    }
    {
        std::lock_guard lock(mu_);
        // A lock requested while the password was being checked wins.
        if (lockGen_.load() != generation) return base::Error(std::string(kLockedAgain));
        locked_.store(false);
    }
    logging_->auditApp("app.unlock", "");
    base::logInfo("App unlocked");
    notify();
    return {};
}

// An empty new password removes the lock. The current password and the backoff wait count only
// when a password is already set.
base::Error Service::SetAppPassword(std::string_view current, std::string_view newPassword) {
    if (auto err = guard()) return err;
    std::lock_guard serial(passwordMu_);
    std::string oldHash;
    uint64_t generation = 0;
    base::Error wait;
    {
        std::lock_guard lock(mu_);
        oldHash = lockHash_;
        generation = lockGen_.load();
        wait = retryWaitLocked();
    }
    if (!oldHash.empty()) {
        if (wait) return wait;
        if (!checkAppPassword(oldHash, current)) return base::Error("the current password is not correct");
    }
    std::string newHash;
    if (!newPassword.empty()) {
        // The minimum counts characters and the maximum counts bytes: 30 characters of three bytes
        // each pass the first test but make 90 bytes and fail the second.
        if (base::utf8::runeCount(newPassword) < kShortestAppPassword)
            return base::errorf("use at least %d characters", kShortestAppPassword);
        if (newPassword.size() > kLongestAppPasswordBytes)
            return base::errorf("use at most %d bytes (fewer characters if some are not plain letters)",
                                kLongestAppPasswordBytes);
        // Hashing is slow by design, so it runs before mu_ is taken again.
        auto hashed = auth::HashPassword(newPassword);
        if (!hashed) return hashed.error();
        newHash = std::move(*hashed);
    }
    {
        std::lock_guard lock(mu_);
        if (locked_.load() || lockGen_.load() != generation) return base::Error(std::string(kLockedAgain));
        // Written under the lock, so no Lock can slip in between the file and
        // the memory and leave the app locked without a usable password.
        if (auto err = store_.SaveLockHash(newHash)) return err;
        lockHash_ = newHash;
    }
    if (newHash.empty()) {
        logging_->auditApp("app.password_removed", "");
        base::logInfo("App password removed");
    } else if (!oldHash.empty()) {
        logging_->auditApp("app.password_changed", "");
        base::logInfo("App password changed");
    } else {
        logging_->auditApp("app.password_set", "");
        base::logInfo("App password set");
    }
    notify();
    return {};
}

}  // namespace tessaline::app
