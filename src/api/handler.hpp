// The admin API's handler chain: the request and answer that every handler
// of the chain sees, and the two chains: NewHandler for the network server
// and NewHandlerAs for callers in the same process.
//
// Handlers are plain functions that may block (password checks, files).
// The network server first runs the chain on the I/O thread that read the
// request, since most requests (reads with remembered credentials) are
// answered from memory sooner than a hand-off to another thread and back
// takes; a step that would wait defers the request instead (deferOnIOThread),
// and the server runs the chain again on a thread of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/options.hpp"
#include "api/principal.hpp"
#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "net/any_stream.hpp"

namespace tessaline::api {

namespace http = boost::beast::http;

// One request as the chain sees it.
struct Request {
    http::request<http::string_body> message;
    std::string remoteAddr;  // the peer as "host:port"; empty for in-process calls
    bool overTLS = false;
    // The body was over the limit and was not read; the server closes the
    // connection after answering.
    bool bodyTooLarge = false;
    // Ends when the client goes away (or the server gives up on the request);
    // may be null for callers that never go away.
    base::ContextPtr ctx;

    // Slots filled on the way through the chain: the caller once
    // authenticated (withPrincipal), and the caller that change auditing
    // records (noteCaller), when change auditing placed one.
    std::optional<Principal> principal;
    std::optional<Principal>* auditCaller = nullptr;

    // The chain runs on an I/O thread of the network server, which must not
    // wait (see deferOnIOThread).
    bool onIOThread = false;
};

// Serves a connection taken over from the HTTP server, with the request
// that asked for it (the event stream's WebSocket, or another server's).
using TakeOver = std::function<boost::asio::awaitable<void>(net::AnyStream, http::request<http::string_body>)>;

// The answer. The chain fills `message`, unless the connection is handed to
// someone else (`takeOver`: a WebSocket upgrade) or there is nobody left to
// answer (`dropped`).
struct Reply {
    http::response<http::string_body> message{http::status::ok, 11};
    // When set, the connection and the request that asked for it go to this,
    // which keeps its own deadlines and closes the connection itself.
    TakeOver takeOver;
    bool dropped = false;
    // The chain stopped before a step that would wait on an I/O thread; the
    // server runs it again elsewhere and nothing here is answered.
    bool deferred = false;
};

using Handler = std::function<void(Request&, Reply&)>;

// The chain for the network server, outermost first: security headers,
// change auditing, authentication and authorisation, then the routes.
Handler NewHandler(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
                   const std::vector<Option>& list = {});
// Serves the same routes as the account `name` (when it exists and is not
// locked) without HTTP authentication, for callers inside the process:
// change auditing, the caller, then the routes. No security headers, no
// address filter, no credential cache, no "[AUDIT]" log line.
Handler NewHandlerAs(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr, std::string name,
                     const std::vector<Option>& list = {});

// The principal slot; nullptr when none is attached.
const Principal* principalFrom(const Request& request);
// Attaches the principal and notes it as the audited caller.
void withPrincipal(Request& request, Principal principal);
// Fills the audit caller slot when change auditing placed one.
void noteCaller(Request& request, const Principal& principal);

// The host part of the peer address, or the whole peer address when it
// cannot be split.
std::string clientIP(const Request& request);
// The decoded path of the request target, without query.
std::string urlPath(const Request& request);
bool isWebSocketUpgrade(const Request& request);
// GET, HEAD and OPTIONS: methods that change nothing.
bool isSafeMethod(const Request& request);

// Called by a step of the chain before it may wait (a password check, a
// route that reads files or saves): on an I/O thread it marks the reply
// deferred and answers true, and the step returns at once, having changed
// nothing. Steps after which the chain goes on check Reply::deferred.
bool deferOnIOThread(const Request& request, Reply& reply);

// The body limit, applied where the chain reaches the routes: a body over
// `limit` cannot be read in full, and such a request is answered here with
// 413 "request body too large" (true); otherwise nothing happens (false).
bool refuseOversizedBody(Reply& reply, const Request& request, std::size_t limit);

// Answers with `status` and a plain-text body of `message` and a newline.
void httpError(Reply& reply, http::status status, std::string_view message);
// Answers 200 with `value` as JSON and a newline.
void writeJSON(Reply& reply, const base::OrderedJson& value);

}  // namespace tessaline::api
