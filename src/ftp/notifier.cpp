#include "ftp/notifier.hpp"

#include "api/stats.hpp"
#include "ftp/driver.hpp"
#include "ftpserver/session.hpp"

namespace tessaline::ftp {

Notifier::Notifier(std::string protocol_, LoginFunc onLogin)
    : protocol(std::move(protocol_)), OnLogin(std::move(onLogin)) {}

void Notifier::AfterUserLogin(ftpserver::Context& ctx, const std::string& user, const std::string&, bool accepted,
                              const base::Error& err) {
    const bool success = accepted && !err;
    if (OnLogin) {
        OnLogin(ctx.Sess ? ctx.Sess->RemoteAddr() : std::string(), user, success);
        return;
    }
    api::RecordSessionID(success ? "login" : "login_failed", user, protocol, remoteIPOf(ctx), "");
}

}  // namespace tessaline::ftp
