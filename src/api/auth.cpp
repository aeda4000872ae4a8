#include "api/auth.hpp"

#include <boost/url/parse.hpp>
#include <optional>
#include <utility>

#include "api/stats.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "events/event.hpp"
#include "security/authslots.hpp"
#include "security/ipfilter.hpp"
#include "security/netaddr.hpp"
#include "security/refusal.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kProtocol = "api";
constexpr std::string_view kChallenge = "Basic realm=\"Tessaline API\", charset=\"UTF-8\"";

std::optional<std::string_view> headerValue(const Request& request, std::string_view name) {
    const auto it = request.message.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.message.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// A browser sending a change on behalf of another site. Browsers name the
// site relation in "Sec-Fetch-Site"; older ones only send "Origin".
bool crossOrigin(const Request& request) {
    if (isSafeMethod(request)) return false;
    if (const auto site = headerValue(request, "Sec-Fetch-Site")) return *site != "same-origin" && *site != "none";
    const auto origin = headerValue(request, "Origin");
    if (!origin) return false;
    const auto url = boost::urls::parse_uri(*origin);
    const std::string_view host = headerValue(request, "Host").value_or("");
    return !url || !base::equalFold(url->encoded_host_and_port(), host);
}

// The name and password of an "Authorization: Basic" header.
std::optional<Credentials> basicCredentials(const Request& request) {
    const auto value = headerValue(request, "Authorization");
    if (!value) return std::nullopt;
    return parseBasicAuthorization(*value);
}

void challenge(Reply& reply, std::string_view message) {
    httpError(reply, http::status::unauthorized, message);
    reply.message.set(http::field::www_authenticate, kChallenge);
}

void refuseBlocked(Reply& reply, const std::string& user, const std::string& ip) {
    RecordSessionID(events::kLoginFailed, user, kProtocol, ip, "");
    httpError(reply, http::status::too_many_requests, "too many failed attempts, try again later");
}

// The routes, unless the body could not be read in full.
void serveRoute(const Handler& next, Request& request, Reply& reply, std::size_t bodyLimit) {
    if (!refuseOversizedBody(reply, request, bodyLimit)) next(request, reply);
}

// Public mode: authentication is off, and only loopback names are accepted
// as "Host", so that a web page elsewhere cannot reach the API through a
// name that points at this machine.
void servePublic(const Handler& next, Request& request, Reply& reply, const std::string& ip, std::size_t bodyLimit) {
    if (!loopbackHost(headerValue(request, "Host").value_or(""))) {
        httpError(reply, http::status::misdirected_request, "unexpected Host");
        return;
    }
    withPrincipal(request, Principal{.User = "", .Admin = true, .Anonymous = true, .Account = {}});
    serveRoute(next, request, reply, bodyLimit);
    if (!isSafeMethod(request) && !reply.deferred)
        base::logAudit("anonymous %s %q from %s: %d", std::string_view(request.message.method_string()),
                       urlPath(request), ip, reply.message.result_int());
}

}  // namespace

std::optional<Credentials> parseBasicAuthorization(std::string_view value) {
    constexpr std::string_view scheme = "Basic ";
    if (value.size() < scheme.size() || !base::equalFold(value.substr(0, scheme.size()), scheme)) return std::nullopt;
    const auto decoded = base::base64Decode(value.substr(scheme.size()));
    if (!decoded) return std::nullopt;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool isLoopback(std::string_view text) {
    if (base::equalFold(text, "localhost")) return true;
    const auto ip = security::ParseIP(text);
    if (!ip) return false;
    if (ip->V4) return ip->Bytes[0] == 127;
    security::IPAddr v6Loopback;
    v6Loopback.Bytes[15] = 1;
    return *ip == v6Loopback;
}

bool loopbackHost(std::string_view host) {
    std::string name = security::TryExtractIP(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return isLoopback(name);
}

bool isAdmin(const config::Config& cfg, const auth::Account& account) {
    const auto lock = cfg.ReadLock();
    if (account.Admin) return true;
    for (const auto& name : cfg.AdminUsers)
        if (base::equalFold(name, account.User)) return true;
    for (const auto& group : account.Groups)
        for (const auto& adminGroup : cfg.AdminGroups)
            if (group == adminGroup) return true;
    return false;
}

Handler authMiddleware(Handler next, std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
                       const options& opts) {
    PasswordCheck check = opts.passwordCheck;
    if (!check)
        check = [mgr](std::string_view user, std::string_view password) { return mgr->Authenticate(user, password); };
    return [next = std::move(next), cfg = std::move(cfg), mgr = std::move(mgr), check = std::move(check),
            protector = opts.bfp, bodyLimit = opts.limits.maxBodyBytes,
            cache = std::make_shared<auth::SignInCache>()](Request& request, Reply& reply) {
        if (crossOrigin(request)) {
            httpError(reply, http::status::forbidden, "cross-origin request rejected");
            return;
        }
        const std::string ip = clientIP(request);
        if (!security::IPAllowed(ip)) {
            security::LogRefusal("API", ip, security::kRefusedAddress);
            httpError(reply, http::status::forbidden, "forbidden");
            return;
        }
        bool publicMode = false;
        {
            const auto lock = cfg->ReadLock();
            publicMode = cfg->APIPublic;
        }
        if (publicMode) {
            servePublic(next, request, reply, ip, bodyLimit);
            return;
        }

        const auto credentials = basicCredentials(request);
        if (!credentials) {
            challenge(reply, "authentication required");
            return;
        }
        const auto& [user, password] = *credentials;
        if (protector && protector->IsBlocked(user, ip).Blocked) {
            refuseBlocked(reply, user, ip);
            return;
        }
        // Remembered credentials check no password, so they need no slot.
        base::Result<auth::Account> account;
        if (auto remembered = cache->remembered(*mgr, user, password)) {
            account = std::move(*remembered);
        } else {
            if (deferOnIOThread(request, reply)) return;
            // Waits for a slot as long as the client does; a request that
            // waited may find the credentials remembered by then.
            switch (security::RunGuardedCheck(protector.get(), user, ip, request.ctx, base::Duration::zero(),
                                              [&] { account = cache->authenticate(*mgr, check, user, password); })) {
                case security::GuardedCheck::Blocked: refuseBlocked(reply, user, ip); return;
                case security::GuardedCheck::NoSlot: reply.dropped = true; return;  // the client went away
                case security::GuardedCheck::Checked: break;
            }
        }
        if (!account) {
            if (protector) protector->RegisterFailure(user, ip);
            RecordSessionID(events::kLoginFailed, user, kProtocol, ip, "");
            challenge(reply, "invalid credentials");
            return;
        }
        if (protector) protector->RegisterSuccess(user, ip);

        Principal principal{.User = account->User, .Admin = isAdmin(*cfg, *account), .Anonymous = false,
                            .Account = std::move(*account)};
        noteCaller(request, principal);
        if (!authorize(reply, request, principal)) return;
        const std::string caller = principal.User;
        withPrincipal(request, std::move(principal));
        serveRoute(next, request, reply, bodyLimit);
        if (!isSafeMethod(request) && !reply.deferred)
            base::logAudit("%s %s %q from %s: %d", caller, std::string_view(request.message.method_string()),
                           urlPath(request), ip, reply.message.result_int());
    };
}

bool authorize(Reply& reply, const Request& request, const Principal& principal) {
    if (principal.Admin) return true;
    const std::string path = urlPath(request);
    for (const auto& route : kRouteRights) {
        if (route.prefix ? !path.starts_with(route.path) : path != route.path) continue;
        if (principal.can(route.right)) return true;
        httpError(reply, http::status::forbidden,
                  "forbidden: requires '" + std::string(route.right) + "' permission");
        return false;
    }
    httpError(reply, http::status::forbidden, "forbidden");
    return false;
}

}  // namespace tessaline::api
