// What the admin API server and its handler chains are given, set by
// option functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "auth/signin_cache.hpp"
#include "base/error.hpp"
#include "base/listen.hpp"
#include "base/timetext.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::api {

// The server's limits. The defaults are the product's; tests shorten them.
struct Limits {
    base::Duration headerTimeout = std::chrono::seconds(5);    // TLS handshake and request headers
    base::Duration requestTimeout = std::chrono::seconds(15);  // the whole request, headers and body
    base::Duration writeTimeout = std::chrono::seconds(30);
    base::Duration idleTimeout = std::chrono::seconds(120);  // between requests of a kept-alive connection
    base::Duration shutdownTimeout = std::chrono::seconds(5);
    // How long a closing connection reads and drops what the client still
    // sends, so that the client gets to read the answer.
    base::Duration lingerTimeout = std::chrono::seconds(1);
    std::size_t maxHeaderBytes = 16384;
    std::size_t maxBodyBytes = 1048576;
};

// Checks a password against the account store; Authenticate of the
// UserManager unless replaced (tests count the checks this way).
using PasswordCheck = auth::SignInCache::PasswordCheck;

// What Run, NewHandler and NewHandlerAs are given.
struct options {
    std::shared_ptr<security::BruteForceProtector> bfp;  // may be null
    bool hsts = false;
    std::function<void()> onChange;  // called after every successful change; may be empty
    Limits limits;
    PasswordCheck passwordCheck;  // empty: the account store's Authenticate
    // A socket already listening, served by Run instead of one it opens on
    // the configured address (tests use ports the kernel picked).
    std::optional<base::Listener> listener;
};

using Option = std::function<void(options&)>;

Option WithBruteForceProtector(std::shared_ptr<security::BruteForceProtector> protector);
Option WithOnChange(std::function<void()> onChange);
Option WithLimits(Limits limits);
Option WithPasswordCheck(PasswordCheck check);
Option WithListener(base::Listener listener);
options applyOptions(const std::vector<Option>& list);

}  // namespace tessaline::api
