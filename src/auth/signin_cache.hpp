// Successful sign-ins remembered for two minutes, so that a caller who signs
// in again and again with the same password (a script calling the admin API,
// a file client opening several connections) pays for a password hash at
// most that often.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/timetext.hpp"
#include "security/authslots.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::auth {

// Entries are keyed by an HMAC of name and password under a key drawn per
// cache; passwords are never stored. An entry only counts while the account
// is unlocked and its stored password hash is the one it was made with, so a
// changed password or a lock takes effect on the next sign-in. Only
// successful checks are remembered: a wrong password is always checked.
class SignInCache {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    static constexpr std::chrono::seconds kLifetime{120};

    // Checks a password against the account store.
    using PasswordCheck = std::function<base::Result<Account>(std::string_view user, std::string_view password)>;

    explicit SignInCache(std::function<base::TimePoint()> now = base::now);
    SignInCache(const SignInCache&) = delete;
    SignInCache& operator=(const SignInCache&) = delete;

    // The account when a live entry for `user` and `password` exists and
    // still counts; checks no password and never waits for long.
    std::optional<Account> remembered(const UserManager& mgr, std::string_view user, std::string_view password);
    // The account when `password` is right: from the cache, or else from
    // `check` (which may take long; no lock is held meanwhile), remembered
    // when it succeeds.
    base::Result<Account> authenticate(const UserManager& mgr, const PasswordCheck& check, std::string_view user,
                                       std::string_view password);

    // A file service's sign-in of `user` from `address`: a blocked name or
    // address is refused before anything else; a remembered sign-in needs
    // no password-check slot; otherwise the password is checked under the
    // sign-in rules (security::RunGuardedCheck, waiting at most `slotWait`)
    // and remembered when right. The account must then be allowed
    // `protocol` (ForProtocol). Telling the protector how it went is the
    // caller's. `protector` may be null.
    struct Outcome {
        security::GuardedCheck how = security::GuardedCheck::Checked;
        base::Result<Account> account;  // when checked
    };
    Outcome signIn(UserManager& mgr, security::BruteForceProtector* protector, std::string_view user,
                   std::string_view password, std::string_view address, std::string_view protocol,
                   const base::ContextPtr& cancel, base::Duration slotWait);

private:
    struct entry {
        std::string storedHash;
        base::TimePoint expires;
    };

    std::string cacheKey(std::string_view user, std::string_view password) const;
    std::optional<Account> lookup(const UserManager& mgr, std::string_view user, const std::string& k);

    std::mutex mu;
    const std::string key;
    std::unordered_map<std::string, entry> m;
    const std::function<base::TimePoint()> now_;
};

}  // namespace tessaline::auth
