#include "server/sftp_auth.hpp"

#include "api/stats.hpp"
#include "base/log.hpp"
#include "events/event.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::server {
namespace {

constexpr std::string_view kSignInProtocol = "sftp";

void recordFailedLogin(const std::string& user, const std::string& address) {
    api::RecordSessionID(events::kLoginFailed, user, kSignInProtocol, address, "");
}

}  // namespace

base::Error sftpPasswordCheck(const std::string& user, const std::string& password, const std::string& address,
                              auth::UserManager& mgr, auth::SignInCache& signIns,
                              security::BruteForceProtector* protector, base::Duration slotWait,
                              const base::ContextPtr& cancel) {
    if (!security::IPAllowed(address)) return base::Error("ip blocked");
    auto [how, account] = signIns.signIn(mgr, protector, user, password, address, kSignInProtocol, cancel, slotWait);
    switch (how) {
        case security::GuardedCheck::Blocked:
            recordFailedLogin(user, address);
            return base::Error("temporarily blocked");
        case security::GuardedCheck::NoSlot: return base::Error("server busy");
        case security::GuardedCheck::Checked: break;
    }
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
