// The browser-mode bridge: one loopback HTTP server that serves the embedded
// page and lets the holder of a random token call the desktop service's
// operations and receive its events.
//
//   GET  /, /app.js, ...        the page's files; no token needed (they hold
//                               no secret), sent with a strict
//                               Content-Security-Policy
//   POST /api/call              header X-Tessaline-Token, body {"op", "args"};
//                               200 {"result": v} or {"error": "message"},
//                               plus "download": "/api/download?id=..." when
//                               the operation saved a file for the page
//   GET  /api/events?token=     WebSocket of {"event", "value"} (EventHub)
//   GET  /api/download?id=&token=  that file once, as an attachment
//
// Every request must name exactly the listening address in its Host header
// (no other name may reach the server, which defeats DNS rebinding), and a
// request with an Origin header must come from that same origin. Refusals
// are plain-text answers: 403 for a wrong Host, Origin or token, 404 for
// unknown paths, 405 for a method a path does not take.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "api/handler.hpp"
#include "api/options.hpp"
#include "app/operations.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/listen.hpp"
#include "webui/events.hpp"
#include "webui/host.hpp"

namespace tessaline::webui {

inline constexpr std::string_view kTokenHeader = "X-Tessaline-Token";

struct BridgeSetup {
    std::string address;  // the listening address as host:port ("127.0.0.1:8765")
    std::string token;    // compared in constant time on every call
    std::shared_ptr<app::Operations> operations;
    std::shared_ptr<EventHub> events;
    std::shared_ptr<Downloads> downloads;
};

// The request handler of the bridge; calls of operations defer to a thread
// of their own, so one that blocks holds up no other request.
api::Handler NewBridgeHandler(BridgeSetup setup);

// The bridge's HTTP server on its own threads.
class BridgeServer {
public:
    // Serves `listener` (taken over) until Stop.
    BridgeServer(base::Listener listener, BridgeSetup setup, const api::Limits& limits = {});
    // Stop.
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Closes the event sockets, then ends the server (busy requests are
    // answered first, within the limits' shutdown time). Idempotent.
    void Stop();

private:
    const std::shared_ptr<EventHub> events_;
    const base::ContextPtr ctx_;
    std::thread thread_;
};

}  // namespace tessaline::webui
