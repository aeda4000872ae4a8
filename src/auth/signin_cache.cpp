#include "auth/signin_cache.hpp"

#include "base/crypto.hpp"
#include "base/random.hpp"

namespace tessaline::auth {

SignInCache::SignInCache(std::function<base::TimePoint()> now) : key(base::randomBytes(32)), now_(std::move(now)) {}

std::string SignInCache::cacheKey(std::string_view user, std::string_view password) const {
    std::string message;
    message.reserve(user.size() + 1 + password.size());
    message.append(user).push_back('\0');
    message.append(password);
    return base::hmacSha256(key, message);
}

std::optional<Account> SignInCache::remembered(const UserManager& mgr, std::string_view user,
                                               std::string_view password) {
    return lookup(mgr, user, cacheKey(user, password));
}

std::optional<Account> SignInCache::lookup(const UserManager& mgr, std::string_view user, const std::string& k) {
    std::optional<std::string> cachedHash;
    {
        std::lock_guard lock(mu);
        if (const auto it = m.find(k); it != m.end() && now_() < it->second.expires) cachedHash = it->second.storedHash;
    }
    if (!cachedHash) return std::nullopt;
    auto account = mgr.GetAccount(user);
    if (account && !account->Locked && account->Pass == *cachedHash) return account;
    return std::nullopt;
}

base::Result<Account> SignInCache::authenticate(const UserManager& mgr, const PasswordCheck& check,
                                                std::string_view user, std::string_view password) {
    const std::string k = cacheKey(user, password);
    if (auto account = lookup(mgr, user, k)) return std::move(*account);
    auto checked = check(user, password);
    if (!checked) {
        std::lock_guard lock(mu);
        m.erase(k);
        return checked;
    }
    // The hash stored now, which a sign-in with a plain stored password has just replaced.
    auto fresh = mgr.GetAccount(user);
    if (!fresh) return checked;
    std::lock_guard lock(mu);
    if (m.size() >= kMaxEntries) {
        const auto t = now_();
        std::erase_if(m, [&](const auto& e) { return !(t < e.second.expires); });
        if (m.size() >= kMaxEntries) m.clear();
    }
    m[k] = entry{fresh->Pass, now_() + kLifetime};
    return std::move(*fresh);
}

SignInCache::Outcome SignInCache::signIn(UserManager& mgr, security::BruteForceProtector* protector,
                                         std::string_view user, std::string_view password, std::string_view address,
                                         std::string_view protocol, const base::ContextPtr& cancel,
                                         base::Duration slotWait) {
    Outcome out{.how = security::GuardedCheck::Checked, .account = base::fail(base::Error("not checked"))};
    const bool blocked = protector != nullptr && protector->IsBlocked(user, address).Blocked;
    std::optional<Account> known;
    if (!blocked) known = remembered(mgr, user, password);
    if (known) {
        out.account = std::move(*known);
    } else {
        const PasswordCheck check = [&](std::string_view name, std::string_view secret) {
            return mgr.Authenticate(name, secret);
        };
        out.how = security::RunGuardedCheck(protector, user, address, cancel, slotWait,
                                            [&] { out.account = authenticate(mgr, check, user, password); });
    }
    if (out.account) out.account = ForProtocol(std::move(*out.account), protocol);
    return out;
}

}  // namespace tessaline::auth
