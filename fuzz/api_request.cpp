// The admin API's handling of one connection's bytes: requests read with
// Beast's parser under the server's limits, as the server reads them
// (headers first, then a body that fits, one request after another while
// the connection is kept alive), each run through the network handler chain
// (NewHandler) of a small setup. No socket is involved.
//
// The first byte picks the setup: public mode, a client on the local
// network instead of this computer, TLS. Accounts: "admin" (administrator),
// "alice" (sessions) and "dana" (dashboard), each with the password
// "secret" (locked accounts are refused), checked without bcrypt to keep
// inputs fast.
//
// Invariants: every answer carries a status of 100 to 599, the security
// headers and a body of its stated length; outside public mode nothing is
// served (2xx or a WebSocket hand-over) without a password the check
// accepted, to an account that exists and is not locked, and an account
// that is no administrator is served only the routes its rights name at
// the time.
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "api/activity.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "api/options.hpp"
#include "auth/user_manager.hpp"
#include "base/log.hpp"
#include "check.hpp"
#include "events/trigger_engine.hpp"
#include "security/ipfilter.hpp"

using tessaline::fuzz::check;
namespace api = tessaline::api;
namespace auth = tessaline::auth;
namespace base = tessaline::base;
namespace http = boost::beast::http;
namespace security = tessaline::security;

namespace {

constexpr uint8_t kPublic = 1;
constexpr uint8_t kFromLAN = 2;
constexpr uint8_t kOverTLS = 4;

const api::Limits kLimits;

auth::Account account(std::string name, auth::ResourcePerms rights, bool admin = false) {
    auth::Account a;
    a.User = std::move(name);
    a.Pass = "not a hash: the check below never looks";
    a.ResourcePerm = rights;
    a.Admin = admin;
    return a;
}

// The right each route needs from an account that is no administrator.
struct RouteRight {
    std::string_view path;
    bool prefix;
    bool auth::ResourcePerms::*right;
};
constexpr RouteRight kRouteRights[] = {
    {"/api/accounts", false, &auth::ResourcePerms::Accounts},  {"/api/account/", true, &auth::ResourcePerms::Accounts},
    {"/api/sessions", false, &auth::ResourcePerms::Sessions},  {"/api/session/", true, &auth::ResourcePerms::Sessions},
    {"/api/config", false, &auth::ResourcePerms::Config},      {"/api/logs", false, &auth::ResourcePerms::ActivityLog},
    {"/api/activity", false, &auth::ResourcePerms::ActivityLog}, {"/api/triggers", false, &auth::ResourcePerms::Triggers},
    {"/api/trigger/", true, &auth::ResourcePerms::Triggers},   {"/api/stats", false, &auth::ResourcePerms::Dashboard},
    {"/api/ws", false, &auth::ResourcePerms::API},
};

bool routeAllowed(const auth::Account& account, const std::string& path) {
    if (account.Admin) return true;
    for (const auto& route : kRouteRights)
        if (route.prefix ? path.starts_with(route.path) : path == route.path) return account.ResourcePerm.*route.right;
    return false;
}

// The trigger engine the trigger routes manage. It is never started:
// triggers are kept, none runs. Making one is slow (its HTTPS clients load
// the system's certificates), so there is one for the run, emptied before
// every input.
tessaline::events::TriggerEngine& triggerEngine() {
    static const auto engine = tessaline::events::NewTriggerEngine({});
    return *engine;
}

// The setup one input runs against. Routes change the accounts, the
// address lists, the triggers and the remembered credentials, so every
// input starts from a fresh one: an input then means the same whatever ran
// before it.
struct Setup {
    std::shared_ptr<auth::UserManager> users = auth::NewUserManager({
        account("admin", {}, true),
        account("alice", {.Sessions = true}),
        account("dana", {.Dashboard = true}),
    });
    // The names and passwords the check ever accepted, with the account
    // each signed in as; the chain's cache may serve them again later
    // without asking the check.
    std::map<std::pair<std::string, std::string>, std::string> accepted;
    api::Handler chain;

    explicit Setup(bool publicMode) {
        security::SetIPWhitelist({});
        security::SetIPBlacklist({});
        triggerEngine().UpdateTriggers({});
        auto cfg = std::make_shared<tessaline::config::Config>();
        cfg->APIPublic = publicMode;
        const auto passwordCheck = [this](std::string_view user,
                                          std::string_view password) -> base::Result<auth::Account> {
            auto found = users->GetAccount(user);
            if (!found || found->Locked || password != "secret")
                return base::fail(base::Error("invalid credentials"));
            accepted[{std::string(user), std::string(password)}] = found->User;
            return *found;
        };
        chain = api::NewHandler(cfg, users, {api::WithPasswordCheck(passwordCheck)});
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
};

// A request served outside public mode carries Basic credentials that the
// password check accepted, of an account that existed unlocked when the
// request came and whose rights then name the route.
void checkServed(const Setup& setup, const std::vector<auth::Account>& before, const api::Request& request) {
    const auto header = request.message.find(http::field::authorization);
    check(header != request.message.end(), "nothing is served without credentials");
    const auto credentials = api::parseBasicAuthorization(std::string_view(header->value()));
    check(credentials.has_value(), "nothing is served without Basic credentials");
    const auto signedIn = setup.accepted.find({credentials->user, credentials->password});
    check(signedIn != setup.accepted.end(), "nothing is served without a password the check accepted");
    const auto account = std::ranges::find(before, signedIn->second, &auth::Account::User);
    check(account != before.end(), "nothing is served to an account that is gone");
    check(!account->Locked, "nothing is served to a locked account");
    check(routeAllowed(*account, api::urlPath(request)), "an account is served only the routes its rights name");
}

enum class Read { Request, Stop };

// Feeds `parser` from `rest` until `done` holds; Stop when the bytes are
// refused or run out first (the server then answers 4xx or waits for more).
template <class Done>
Read feed(http::request_parser<http::string_body>& parser, std::string_view& rest, Done done, bool& overLimit) {
    for (;;) {
        boost::beast::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (!ec && done()) return Read::Request;
        if (ec == http::error::body_limit) {
            overLimit = true;
            return Read::Request;
        }
        if (ec && ec != http::error::need_more) return Read::Stop;
        if (!ec && used > 0) continue;
        return Read::Stop;
    }
}

void checkAnswer(const api::Reply& reply) {
    const auto& m = reply.message;
    check(m.result_int() >= 100 && m.result_int() <= 599, "an answer has a status of 100 to 599");
    for (const char* name : {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Cache-Control",
                             "Content-Security-Policy"})
        check(m.find(name) != m.end(), "an answer carries the security headers");
    const auto length = m.find(http::field::content_length);
    check(length == m.end() || std::string_view(length->value()) == std::to_string(m.body().size()),
          "an answer's body has its stated length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::logger().setOutputs({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Setup setup((flags & kPublic) != 0);

    while (!rest.empty()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kLimits.maxHeaderBytes));
        parser.body_limit(boost::none);
        bool overLimit = false;
        if (feed(parser, rest, [&] { return parser.is_header_done(); }, overLimit) == Read::Stop) break;
        if (!boost::urls::parse_uri_reference(parser.get().target())) break;
        bool bodyTooLarge = false;
        if (!parser.is_done()) {
            const auto length = parser.content_length();
            bodyTooLarge = length && *length > kLimits.maxBodyBytes;
            if (!bodyTooLarge) {
                parser.body_limit(kLimits.maxBodyBytes);
                parser.eager(true);
                if (feed(parser, rest, [&] { return parser.is_done(); }, overLimit) == Read::Stop) break;
                bodyTooLarge = overLimit;
            }
        }

        api::Request request;
        request.message = parser.release();
        if (bodyTooLarge) request.message.body().clear();
        request.remoteAddr = (flags & kFromLAN) ? "192.168.1.20:50123" : "127.0.0.1:50123";
        request.overTLS = (flags & kOverTLS) != 0;
        request.bodyTooLarge = bodyTooLarge;
        request.ctx = base::Context::withCancel(base::Context::background());
        api::Reply reply;
        const std::vector<auth::Account> accountsBefore = setup.users->ListAccounts();
        try {
            setup.chain(request, reply);
        } catch (const std::exception&) {
            // The server answers 500 to a handler that throws; the chain's
            // own handlers are expected not to.
            check(false, "the handler chain does not throw");
        }
        if (reply.dropped) break;
        const bool served = static_cast<bool>(reply.takeOver) || reply.message.result_int() / 100 == 2;
        if (!(flags & kPublic) && served) checkServed(setup, accountsBefore, request);

        if (reply.takeOver) break;
        checkAnswer(reply);
        if (!request.message.keep_alive() || bodyTooLarge) break;
    }
    return 0;
}
