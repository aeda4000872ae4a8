#include "ftp/auth.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "ftp/driver.hpp"
#include "security/authslots.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::ftp {

namespace {
constexpr auto kSlotWait = std::chrono::seconds(30);
}

FTPAuth::FTPAuth(std::shared_ptr<auth::UserManager> manager_, std::shared_ptr<security::BruteForceProtector> bfp_,
                 std::string protocol_)
    : manager(std::move(manager_)), bfp(std::move(bfp_)), protocol(std::move(protocol_)) {}

bool FTPAuth::blocked(const std::string& user, const std::string& host) const {
    return bfp && !host.empty() && bfp->IsBlocked(user, host).Blocked;
}

base::Result<bool> FTPAuth::CheckPasswd(ftpserver::Context& ctx, const std::string& user,
                                        const std::string& password) {
    const std::string host = remoteIPOf(ctx);
    if (!host.empty() && !security::IPAllowed(host)) return base::fail(base::Error("ip blocked"));
    if (blocked(user, host)) return base::fail(base::Error("temporarily blocked"));
    if (!security::AcquireAuthSlot(ctx.Ctx, kSlotWait)) return base::fail(base::Error("server busy"));
    // A block may have started while this check waited for its slot.
    if (blocked(user, host)) {
        security::ReleaseAuthSlot();
        return base::fail(base::Error("temporarily blocked"));
    }
    auto account = manager->AuthenticateProtocol(user, password, protocol);
    security::ReleaseAuthSlot();
    if (account) {
        if (bfp && !host.empty()) bfp->RegisterSuccess(user, host);
        return true;
    }
    if (account.error().is(auth::kProtocolNotAllowed)) {
        // Not a wrong password: the account exists and the password may be right.
        const std::string name = base::toUpper(protocol);
        base::logWarn("%s login refused: account %q may not use %s", name, user, name);
        return false;
    }
    if (bfp && !host.empty()) bfp->RegisterFailure(user, host);
    return false;
}

}  // namespace tessaline::ftp
