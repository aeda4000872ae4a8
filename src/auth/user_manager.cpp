#include "auth/user_manager.hpp"

#include <mutex>
#include <utility>

#include "auth/bcrypt.hpp"
#include "auth/username.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace tessaline::auth {
namespace {

// What a sign-in without a password is compared with; any non-empty text
// does, the result is thrown away.
constexpr std::string_view kEmptyPasswordFiller = "x";

base::Error invalidCredentials() { return base::Error("invalid credentials", kInvalidCredentials); }

base::Error userNotFound(std::string_view name) { return base::errorf("user %s not found", name); }

// Replaces a plain password by its hash; hashes and empty texts stay as
// they are.
base::Error hashIfPlain(std::string& pass) {
    if (pass.empty() || isHashed(pass)) return {};
    auto hash = hashPassword(pass);
    if (!hash) return base::errorf("failed to hash password: %w", hash.error());
    pass = std::move(*hash);
    return {};
}

}  // namespace

UserManager::UserManager(const std::vector<Account>& accounts) {
    prepareSignInEqualization();
    std::map<std::string, std::string> keptByNormalized;
    for (const auto& account : accounts) {
        auto [it, added] = keptByNormalized.try_emplace(NormalizeUsername(account.User), account.User);
        if (!added) {
            base::logWarn("Account %q ignored: it collides with %q after normalization", account.User, it->second);
            continue;
        }
        accounts_.insert_or_assign(account.User, account);
    }
}

void UserManager::setBeforeUpgradeStoredHook(std::function<void(const std::string& user)> hook) {
    beforeUpgradeStored_ = std::move(hook);
}

std::optional<Account> UserManager::GetAccount(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = accounts_.find(std::string(name));
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

std::vector<Account> UserManager::ListAccounts() const {
    std::shared_lock lock(mu_);
    std::vector<Account> out;
    out.reserve(accounts_.size());
    for (const auto& [name, account] : accounts_) out.push_back(account);
    return out;
}

base::Error UserManager::AddAccount(Account account) {
    if (auto err = ValidateUsername(account.User)) return err;
    if (auto err = hashIfPlain(account.Pass)) return err;
    const std::string normalized = NormalizeUsername(account.User);
    std::unique_lock lock(mu_);
    for (const auto& [name, existing] : accounts_)
        if (NormalizeUsername(name) == normalized) return base::errorf("user %s exists", account.User);
    std::string name = account.User;
    accounts_.emplace(std::move(name), std::move(account));
    return {};
}

base::Error UserManager::UpdateAccount(Account account) {
    if (auto err = hashIfPlain(account.Pass)) return err;
    std::unique_lock lock(mu_);
    auto it = accounts_.find(account.User);
    if (it == accounts_.end()) return userNotFound(account.User);
    it->second = std::move(account);
    return {};
}

base::Error UserManager::DeleteAccount(std::string_view name) {
    std::unique_lock lock(mu_);
    if (accounts_.erase(std::string(name)) == 0) return userNotFound(name);
    return {};
}

base::Error UserManager::SetPassword(std::string_view name, std::string_view password) {
    std::string pass(password);
    if (auto err = hashIfPlain(pass)) return err;
    std::unique_lock lock(mu_);
    auto it = accounts_.find(std::string(name));
    if (it == accounts_.end()) return userNotFound(name);
    it->second.Pass = std::move(pass);
    return {};
}

base::Error UserManager::SetLocked(std::string_view name, bool locked) {
    std::unique_lock lock(mu_);
    auto it = accounts_.find(std::string(name));
    if (it == accounts_.end()) return userNotFound(name);
    it->second.Locked = locked;
    return {};
}

bool UserManager::storeUpgradeLocked(const std::string& user, const std::string& plain, std::string hash) {
    auto it = accounts_.find(user);
    // Changed or deleted while we were hashing: the newer state wins.
    if (it == accounts_.end() || it->second.Pass != plain) return false;
    it->second.Pass = std::move(hash);
    return true;
}

int UserManager::MigratePasswords() {
    struct Upgrade {
        std::string user;
        std::string plain;
        std::string hash;
    };
    std::vector<Upgrade> upgrades;
    {
        std::shared_lock lock(mu_);
        for (const auto& [name, account] : accounts_)
            if (!account.Pass.empty() && !isHashed(account.Pass)) upgrades.push_back({name, account.Pass, {}});
    }
    if (upgrades.empty()) return 0;

    std::erase_if(upgrades, [](Upgrade& u) {
        auto hash = hashPassword(u.plain);  // one that cannot be hashed stays plain
        if (hash) u.hash = std::move(*hash);
        return !hash;
    });
    if (beforeUpgradeStored_)
        for (const auto& u : upgrades) beforeUpgradeStored_(u.user);

    int count = 0;
    std::unique_lock lock(mu_);
    for (auto& u : upgrades)
        if (storeUpgradeLocked(u.user, u.plain, std::move(u.hash))) ++count;
    return count;
}

base::Result<Account> UserManager::Authenticate(std::string_view name, std::string_view password) {
    std::optional<Account> account = GetAccount(name);
    if (password.empty()) {
        equalizeSignInCost(kEmptyPasswordFiller);
        return base::fail(invalidCredentials());
    }
    if (!account) {
        equalizeSignInCost(password);
        return base::fail(invalidCredentials());
    }
    if (!verifyPassword(account->Pass, password)) return base::fail(invalidCredentials());
    // Only a caller who knows the password learns that the account is locked.
    if (account->Locked) return base::fail(base::Error("account locked", kAccountLocked));

    if (!isHashed(account->Pass)) {
        // A hashing failure leaves the plain password in place; the sign-in
        // itself has succeeded.
        if (auto hash = hashPassword(password)) {
            if (beforeUpgradeStored_) beforeUpgradeStored_(account->User);
            {
                std::unique_lock lock(mu_);
                storeUpgradeLocked(account->User, account->Pass, *hash);
            }
            account->Pass = std::move(*hash);
        }
    }
    return std::move(*account);
}

base::Result<Account> UserManager::AuthenticateProtocol(std::string_view name, std::string_view password,
                                                        std::string_view protocol) {
    auto account = Authenticate(name, password);
    if (!account) return account;
    return ForProtocol(std::move(*account), protocol);
}

base::Result<Account> ForProtocol(Account account, std::string_view protocol) {
    if (!account.AllowsProtocol(protocol))
        return base::fail(base::Error("protocol not allowed for this account", kProtocolNotAllowed));
    return account;
}

std::shared_ptr<UserManager> NewUserManager(const std::vector<Account>& accounts) {
    return std::make_shared<UserManager>(accounts);
}

}  // namespace tessaline::auth
