#include "ftp/auth.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "ftp/driver.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::ftp {

namespace {
constexpr auto kSlotWait = std::chrono::seconds(30);
}

FTPAuth::FTPAuth(std::shared_ptr<auth::UserManager> manager_, std::shared_ptr<security::BruteForceProtector> bfp_,
                 std::string protocol_)
    : manager(std::move(manager_)), bfp(std::move(bfp_)), protocol(std::move(protocol_)) {}

base::Result<bool> FTPAuth::CheckPasswd(ftpserver::Context& ctx, const std::string& user,
                                        const std::string& password) {
    const std::string host = remoteIPOf(ctx);
    if (!host.empty() && !security::IPAllowed(host)) return base::fail(base::Error("ip blocked"));
    // Without an address there is nothing to count blocks by.
    security::BruteForceProtector* protector = host.empty() ? nullptr : bfp.get();
    auto [how, account] = signIns.signIn(*manager, protector, user, password, host, protocol, ctx.Ctx, kSlotWait);
    switch (how) {
        case security::GuardedCheck::Blocked: return base::fail(base::Error("temporarily blocked"));
        case security::GuardedCheck::NoSlot: return base::fail(base::Error("server busy"));
        case security::GuardedCheck::Checked: break;
    }
    if (account) {
        if (protector != nullptr) protector->RegisterSuccess(user, host);
        return true;
    }
    if (account.error().is(auth::kProtocolNotAllowed)) {
        // Not a wrong password: the account exists and the password may be right.
        const std::string name = base::toUpper(protocol);
        base::logWarn("%s login refused: account %q may not use %s", name, user, name);
        return false;
    }
    if (protector != nullptr) protector->RegisterFailure(user, host);
    return false;
}

}  // namespace tessaline::ftp
