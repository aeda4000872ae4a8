// Who may call the admin API, and what for: the loopback and administrator
// tests, the credential cache, Basic authentication against the account
// store (with the wrong-password protection and the shared password-check
// slots of the file services), and the route table's rights.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "auth/signin_cache.hpp"

namespace tessaline::api {

// "localhost" (any case), or an IP address literal in 127.0.0.0/8 or ::1.
bool isLoopback(std::string_view text);
// The same for a "Host" header: a port and surrounding brackets are removed first.
bool loopbackHost(std::string_view host);

// The name and password an "Authorization" header of the Basic scheme
// carries.
struct Credentials {
    std::string user;
    std::string password;
};
// Reads such a header's value: the scheme name in any case, one space, and
// canonical padded base64 of name ":" password. Nothing for another scheme,
// text that is not such base64, or decoded text without a ":"; the name
// ends at the first ":", so it never holds one, while the password may.
std::optional<Credentials> parseBasicAuthorization(std::string_view value);

// The account's own flag, its name in AdminUsers (ignoring case), or one of
// its groups in AdminGroups (exactly). Takes the configuration's read lock.
bool isAdmin(const config::Config& cfg, const auth::Account& account);

// Authentication of the network chain, then `next` with the caller's
// principal attached: the cross-origin rule, the address filters, public
// mode on loopback, or Basic authentication through the credential cache.
Handler authMiddleware(Handler next, std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
                       const options& opts);

// The route table: which right a caller who is not an administrator needs
// for a path. Entries are checked in order.
struct RouteRight {
    std::string_view path;
    bool prefix;  // matches every path that begins with `path`
    std::string_view right;
};
inline constexpr RouteRight kRouteRights[] = {
    {"/api/accounts", false, "accounts"}, {"/api/account/", true, "accounts"},
    {"/api/sessions", false, "sessions"}, {"/api/session/", true, "sessions"},
    {"/api/config", false, "config"},     {"/api/logs", false, "activity_log"},
    {"/api/activity", false, "activity_log"}, {"/api/triggers", false, "triggers"},
    {"/api/trigger/", true, "triggers"},  {"/api/stats", false, "dashboard"},
    {"/api/ws", false, "api"},
};

// True when the route may be served to `principal`; otherwise it has
// answered 403.
bool authorize(Reply& reply, const Request& request, const Principal& principal);

}  // namespace tessaline::api
