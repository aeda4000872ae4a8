// The in-memory account store with sign-in, shared by the file services and
// the admin API.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "base/error.hpp"

namespace tessaline::auth {

// Sign-in failures that callers tell apart by identity.
inline constexpr base::ErrorKind kInvalidCredentials{"invalid credentials"};
inline constexpr base::ErrorKind kAccountLocked{"account locked"};
// A refused protocol is not a wrong password: callers must not count it as one.
inline constexpr base::ErrorKind kProtocolNotAllowed{"protocol not allowed for this account"};
// `account` when it may use `protocol`; otherwise the kProtocolNotAllowed error.
base::Result<Account> ForProtocol(Account account, std::string_view protocol);

// Accounts by exact name; no two names share a normalised form
// (NormalizeUsername). The store hands out copies, and runs every bcrypt
// operation outside its lock so a slow hash never blocks other sign-ins.
// All operations are safe to call from any thread.
class UserManager {
public:
    // Fills the store in list order; an account whose normalised name was
    // already taken is skipped with a warning in the log.
    explicit UserManager(const std::vector<Account>& accounts);
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    std::optional<Account> GetAccount(std::string_view name) const;
    // Sorted by name in byte order.
    std::vector<Account> ListAccounts() const;

    // Validates the name, hashes a plain password and stores the account
    // unless its normalised name is taken.
    base::Error AddAccount(Account account);
    // Replaces the whole record of an existing name, password included.
    base::Error UpdateAccount(Account account);
    base::Error DeleteAccount(std::string_view name);
    // A plain password is hashed (no minimum length); an empty one disables
    // sign-in for the account.
    base::Error SetPassword(std::string_view name, std::string_view password);
    base::Error SetLocked(std::string_view name, bool locked);
    // Replaces stored plain passwords by their hashes; returns how many.
    int MigratePasswords();

    // Every attempt costs one bcrypt comparison, whether the name exists or
    // not, so the response time does not reveal names. A plain stored
    // password that matches is upgraded to a hash.
    base::Result<Account> Authenticate(std::string_view name, std::string_view password);
    // Authenticate, then refuses a protocol the account may not use.
    base::Result<Account> AuthenticateProtocol(std::string_view name, std::string_view password,
                                               std::string_view protocol);

    // Called with the account name after a password upgrade (sign-in or
    // migration) has been hashed and before it is stored, outside any lock.
    // Lets tests change the account in between. Set it before the store is
    // shared between threads.
    void setBeforeUpgradeStoredHook(std::function<void(const std::string& user)> hook);

private:
    // Stores `hash` for `user` only if its password is still `plain`.
    bool storeUpgradeLocked(const std::string& user, const std::string& plain, std::string hash);

    mutable std::shared_mutex mu_;
    std::map<std::string, Account> accounts_;
    std::function<void(const std::string&)> beforeUpgradeStored_;
};

std::shared_ptr<UserManager> NewUserManager(const std::vector<Account>& accounts);

}  // namespace tessaline::auth
