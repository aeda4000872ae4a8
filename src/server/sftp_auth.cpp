#include "server/sftp_auth.hpp"

#include "api/stats.hpp"
#include "base/log.hpp"
#include "events/event.hpp"
#include "security/authslots.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::server {
namespace {

constexpr std::string_view kProtocol = "sftp";

bool blocked(security::BruteForceProtector* protector, const std::string& user, const std::string& address) {
    return protector != nullptr && protector->IsBlocked(user, address).Blocked;
}

void recordFailedLogin(const std::string& user, const std::string& address) {
    api::RecordSessionID(events::kLoginFailed, user, kProtocol, address, "");
}

}  // namespace

base::Error sftpPasswordCheck(const std::string& user, const std::string& password, const std::string& address,
                              auth::UserManager& mgr, security::BruteForceProtector* protector,
                              base::Duration slotWait, const base::ContextPtr& cancel) {
    if (!security::IPAllowed(address)) return base::Error("ip blocked");
    if (blocked(protector, user, address)) {
        recordFailedLogin(user, address);
        return base::Error("temporarily blocked");
    }
    if (!security::AcquireAuthSlot(cancel, slotWait)) return base::Error("server busy");
    if (blocked(protector, user, address)) {
        security::ReleaseAuthSlot();
        recordFailedLogin(user, address);
        return base::Error("temporarily blocked");
    }
    auto account = mgr.AuthenticateProtocol(user, password, kProtocol);
    security::ReleaseAuthSlot();
    if (account) {
        if (protector != nullptr) protector->RegisterSuccess(user, address);
        return {};
    }
    if (account.error().is(auth::kProtocolNotAllowed)) {
        base::logWarn("SFTP login refused: account %q may not use SFTP", user);
    } else if (protector != nullptr) {
        protector->RegisterFailure(user, address);
    }
    recordFailedLogin(user, address);
    return base::Error("invalid credentials");
}

}  // namespace tessaline::server
