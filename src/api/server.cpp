#include "api/server.hpp"

#include <unistd.h>

#include "api/auth.hpp"
#include "api/handler.hpp"
#include "api/http_server.hpp"
#include "api/transport.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"

namespace tessaline::api {

namespace {

Option withHSTS() {
    return [](options& o) { o.hsts = true; };
}

}  // namespace

base::Error Run(const base::ContextPtr& ctx, std::shared_ptr<config::Config> cfg,
                std::shared_ptr<auth::UserManager> mgr, const std::vector<Option>& list) {
    std::optional<base::Listener> given = applyOptions(list).listener;
    // A given socket is this function's to close, whatever happens.
    const auto closeGiven = [&given] {
        if (given) ::close(given->fd);
    };
    std::string host;
    int port = 0;
    bool publicMode = false;
    {
        const auto lock = cfg->ReadLock();
        host = cfg->APIListen;
        port = static_cast<int>(cfg->APIPort);
        publicMode = cfg->APIPublic;
    }
    if (port == 0) {
        closeGiven();
        return {};
    }
    const std::string addr = base::joinHostPort(host, port);
    if (publicMode && !isLoopback(host)) {
        closeGiven();
        return base::Error("--api-public turns authentication off and may only listen on loopback");
    }
    auto chosen = apiTransport(*cfg);
    if (!chosen) {
        closeGiven();
        return chosen.error();
    }
    auto listener = given ? base::Result<base::Listener>(*given) : base::listenTCP(host, port);
    if (!listener) return listener.error();

    const bool overTLS = chosen->tls != nullptr;
    if (overTLS && !chosen->hsts)
        base::logInfo("Admin API uses a self-signed certificate; set --api-tls-cert/--api-tls-key to use your own.");
    if (!overTLS && !isLoopback(host))
        base::logWarn(
            "Admin API listens on %s over plain HTTP (--api-insecure-http). Passwords are sent in clear text unless a "
            "TLS reverse proxy sits in front of it.",
            addr);
    base::logInfo("API listening on %s://%s", overTLS ? "https" : "http", addr);

    std::vector<Option> all = list;
    if (chosen->hsts) all.push_back(withHSTS());
    const Limits limits = applyOptions(all).limits;
    return serveHTTP(ctx, listener->fd, std::move(chosen->tls), NewHandler(std::move(cfg), std::move(mgr), all),
                     limits);
}

}  // namespace tessaline::api
