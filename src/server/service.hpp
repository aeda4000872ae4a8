// What the engine hands every protocol service, and what a prepared
// protocol service offers back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "security/bruteforce.hpp"
#include "security/connlimit.hpp"

namespace tessaline::server {

struct Features {
    // The one connection limiter of the run; null when there are no limits.
    std::shared_ptr<security::ConnLimiter> Limiter;
};

struct Service {
    std::string Name;  // "FTP", "FTPS" or "SFTP"
    std::string Addr;  // host:port, an IPv6 host in brackets
    // Runs until the context ends; no error for a normal stop.
    std::function<base::Error(const base::ContextPtr&)> serve;
    // Releases a prepared service that will not be served.
    std::function<void()> closeFn;

    base::Error Serve(const base::ContextPtr& ctx) const { return serve ? serve(ctx) : base::Error(); }
    void Close() const {
        if (closeFn) closeFn();
    }
};

// Prepares one protocol service: binds its listener, loads its keys.
using PrepareFunc = std::function<base::Result<Service>(
    const std::shared_ptr<config::Config>&, const std::shared_ptr<auth::UserManager>&,
    const std::shared_ptr<security::BruteForceProtector>&, const Features&)>;

}  // namespace tessaline::server
