/*
 * Builds request handlers by nesting: each wrapper holds the next handler and does its work before
 * or after calling it, with the router innermost. Options are first folded into one struct, and
 * the two factory functions then assemble their chains from it. Wrappers communicate through the
 * request and the reply: auditing lends a slot that an inner step fills with the caller, and reply
 * flags tell outer steps that a run was deferred or has no recipient. The remaining functions are
 * helpers for filling those slots, reading the request and writing answers.
 */
#include "api/handler.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "api/activity.hpp"
#include "api/auth.hpp"
#include "api/routes.hpp"
#include "base/format.hpp"
#include "events/event.hpp"
#include "security/netaddr.hpp"

namespace tessaline::api {

namespace {

// Headers that keep browsers from reading, framing or caching answers.
// A handler that set one of them itself keeps its own value.
Handler securityHeaders(Handler next, bool hsts) {
    return [next = std::move(next), hsts](Request& request, Reply& reply) {
        // Runs first, so that the defaults below see which headers the inner handlers set, and
        // refusals get them too.
        next(request, reply);
        auto& message = reply.message;
        const auto setDefault = [&](std::string_view name, std::string_view value) {
            const boost::beast::string_view key(name.data(), name.size());
            if (message.find(key) == message.end()) message.set(key, value);
        };
        setDefault("X-Content-Type-Options", "nosniff");
        setDefault("X-Frame-Options", "DENY");
        setDefault("Referrer-Policy", "no-referrer");
        setDefault("Cache-Control", "no-store");
        setDefault("Content-Security-Policy",
                   "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        // Browsers ignore this header over plain HTTP, so it is sent only on TLS; 31536000 seconds
        // are 365 days.
        if (hsts && request.overTLS) setDefault("Strict-Transport-Security", "max-age=31536000");
    };
}

// Hands every request that may change something, answered or refused, to
// the audit sink (not to the activity log).
Handler auditChanges(Handler next) {
    return [next = std::move(next)](Request& request, Reply& reply) {
        if (isSafeMethod(request)) {
            next(request, reply);
            return;
        }
        std::optional<Principal> caller;
        // The slot is a local of this call, so the pointer is taken back before returning: the
        // request lives on and may pass through the chain again.
        request.auditCaller = &caller;
        next(request, reply);
        request.auditCaller = nullptr;
        if (reply.deferred) return;  // audited when it runs again

        ActivityRecord record;
        record.Type = events::kAdminAPI;
        record.Protocol = "api";
        // With no caller noted the user stays unset, yet the record is still written. An anonymous
        // caller that has a name keeps the name.
        if (caller) record.User = caller->User.empty() && caller->Anonymous ? "anonymous" : caller->User;
        record.IP = clientIP(request);
        record.Path = std::string(request.message.method_string()) + " " + urlPath(request);
        record.Status = kStatusSuccess;
        // Checked before the status, since a dropped reply may still hold its initial 200 and
        // would count as a success.
        if (reply.dropped) {
            record.Status = kStatusFailed;
            record.Error = "no answer: the client went away";
        } else if (const unsigned status = reply.message.result_int(); status >= 400) {
            record.Status = kStatusFailed;
            const std::string_view reason = http::obsolete_reason(reply.message.result());
            // A 404, for example, is recorded as "404 Not Found".
            record.Error = base::format("%d %s", status, reason);
        }
        Audit(std::move(record));
    };
}

// The named account is the caller, as long as it exists and is not locked.
Handler inProcessCaller(Handler next, std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
                        std::string name, std::size_t bodyLimit) {
    return [next = std::move(next), cfg = std::move(cfg), mgr = std::move(mgr), name = std::move(name),
            bodyLimit](Request& request, Reply& reply) {
        // Looked up on each request, so locking or removing the account takes effect with the next
        // one.
        auto account = mgr->GetAccount(name);
        if (!account || account->Locked) {
            httpError(reply, http::status::forbidden, "forbidden: unknown or locked account");
            return;
        }
        // Members are initialised in the order written: the name and the admin flag must be taken
        // before the last one moves the account away.
        Principal principal{.User = account->User, .Admin = isAdmin(*cfg, *account), .Anonymous = false,
                            .Account = std::move(*account)};
        // Noted before authorisation, so that a refused change is still recorded under its caller.
        noteCaller(request, principal);
        if (!authorize(reply, request, principal)) return;
        withPrincipal(request, std::move(principal));
        if (!refuseOversizedBody(reply, request, bodyLimit)) next(request, reply);
    };
}

}  // namespace

Option WithBruteForceProtector(std::shared_ptr<security::BruteForceProtector> protector) {
    // The capture is copied, not moved, so one option can be applied to several chains.
    return [protector = std::move(protector)](options& o) { o.bfp = protector; };
}

Option WithOnChange(std::function<void()> onChange) {
    return [onChange = std::move(onChange)](options& o) { o.onChange = onChange; };
}

Option WithLimits(Limits limits) {
    return [limits](options& o) { o.limits = limits; };
}

Option WithPasswordCheck(PasswordCheck check) {
    return [check = std::move(check)](options& o) { o.passwordCheck = check; };
}

Option WithListener(base::Listener listener) {
    return [listener = std::move(listener)](options& o) { o.listener = listener; };
}

options applyOptions(const std::vector<Option>& list) {
    options o;
    // Applied in order: of two options that set the same field, the later one wins.
    for (const auto& option : list) option(o);
    return o;
}

Handler NewHandler(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
                   const std::vector<Option>& list) {
    const options opts = applyOptions(list);
    // The router gets copies of both pointers, because the next line moves them away.
    Handler chain = newRouter(Resources{cfg, mgr, opts.onChange});
    chain = authMiddleware(std::move(chain), std::move(cfg), std::move(mgr), opts);
    // Wraps authentication, so that changes refused there are recorded as well.
    chain = auditChanges(std::move(chain));
    return securityHeaders(std::move(chain), opts.hsts);
}

Handler NewHandlerAs(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr, std::string name,
                     const std::vector<Option>& list) {
    // Only the change callback and the body limit are used from these options; others have no
    // effect on this chain.
    const options opts = applyOptions(list);
    Handler routes = newRouter(Resources{cfg, mgr, opts.onChange});
    Handler chain = inProcessCaller(std::move(routes), std::move(cfg), std::move(mgr), std::move(name),
                                    opts.limits.maxBodyBytes);
    return auditChanges(std::move(chain));
}

const Principal* principalFrom(const Request& request) {
    // Points into the request, so it is valid only until the principal is reset, as the server
    // does before a second run.
    return request.principal ? &*request.principal : nullptr;
}

void withPrincipal(Request& request, Principal principal) {
    noteCaller(request, principal);
    request.principal = std::move(principal);
}

void noteCaller(Request& request, const Principal& principal) {
    if (request.auditCaller != nullptr) *request.auditCaller = principal;
}

std::string clientIP(const Request& request) { return security::TryExtractIP(request.remoteAddr); }

std::string urlPath(const Request& request) {
    const std::string_view target = request.message.target();
    // "/a%20b?x=1" gives "/a b". A target that does not parse, such as "/a%zz?x=1", is only cut at
    // the query and stays undecoded: "/a%zz".
    if (const auto url = boost::urls::parse_uri_reference(target)) return url->path();
    return std::string(target.substr(0, target.find('?')));
}

bool isWebSocketUpgrade(const Request& request) { return boost::beast::websocket::is_upgrade(request.message); }

bool isSafeMethod(const Request& request) {
    const auto method = request.message.method();
    return method == http::verb::get || method == http::verb::head || method == http::verb::options;
}

bool deferOnIOThread(const Request& request, Reply& reply) {
    // On the second run the flag is off, so the same step passes here and may block.
    if (!request.onIOThread) return false;
    reply.deferred = true;
    return true;
}

bool refuseOversizedBody(Reply& reply, const Request& request, std::size_t limit) {
    // The flag is needed besides the size, since the server clears a body it found too large and
    // its size is then 0. A body of exactly the limit passes.
    if (!request.bodyTooLarge && request.message.body().size() <= limit) return false;
    httpError(reply, http::status::payload_too_large, "request body too large");
    return true;
}

void httpError(Reply& reply, http::status status, std::string_view message) {
    auto& m = reply.message;
    m.result(status);
    m.set(http::field::content_type, "text/plain; charset=utf-8");
    // Set here too, because the in-process chain has no wrapper that adds it.
    m.set("X-Content-Type-Options", "nosniff");
    m.body() = std::string(message) + "\n";
    // Must follow the body, whose size it turns into Content-Length.
    m.prepare_payload();
}

void writeJSON(Reply& reply, const base::OrderedJson& value) {
    auto& m = reply.message;
    m.result(http::status::ok);
    m.set(http::field::content_type, "application/json; charset=utf-8");
    m.body() = base::encodeJSON(value) + "\n";
    m.prepare_payload();
}

}  // namespace tessaline::api
