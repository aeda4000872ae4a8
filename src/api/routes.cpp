#include "api/routes.hpp"

#include <memory>
#include <vector>

#include "api/accounts.hpp"
#include "api/config_routes.hpp"
#include "api/logs.hpp"
#include "api/operations.hpp"
#include "api/stats_handler.hpp"
#include "api/triggers.hpp"

namespace tessaline::api {

namespace {

struct Route {
    std::string_view path;
    bool prefix;  // serves every path that begins with `path`
    Handler serve;
    // Answers from memory and never waits, so it may run on an I/O thread;
    // other routes are deferred to a thread of their own.
    bool fromMemory = false;
};
constexpr bool kFromMemory = true;

void serveStats(Request& request, Reply& reply) {
    reply.message = StatsHandler(request.message, principalFrom(request));
}

// The live event stream: the connection is handed over once the answer is
// back at the server.
void serveEventStream(Request& request, Reply& reply) {
    if (!isWebSocketUpgrade(request)) {
        httpError(reply, http::status::upgrade_required, "websocket upgrade required");
        reply.message.set(http::field::upgrade, "websocket");
        return;
    }
    const Principal* principal = principalFrom(request);
    events::ClientInfo client{.User = principal ? principal->User : "",
                              .IsAdmin = principal != nullptr && principal->Admin,
                              .Protocol = "",
                              .RemoteIP = clientIP(request)};
    reply.takeOver = [client = std::move(client)](net::AnyStream stream, http::request<http::string_body> message) {
        return events::ServeWS(std::move(stream), std::move(message), client);
    };
}

}  // namespace

Handler newRouter(const Resources& resources) {
    // Every resource of the API is registered here, and only here; the
    // rights its paths need are in kRouteRights.
    auto routes = std::make_shared<const std::vector<Route>>(std::vector<Route>{
        {"/api/accounts", false, accountListHandler(resources)},
        {"/api/account/", true, accountHandler(resources)},
        {"/api/sessions", false, serveSessions, kFromMemory},
        {"/api/session/", true, sessionKillHandler(resources.cfg, resources.mgr)},
        {"/api/config", false, configHandler(resources)},
        {"/api/logs", false, logsHandler(resources.cfg)},
        {"/api/activity", false, serveActivity, kFromMemory},
        {"/api/triggers", false, triggersHandler(resources)},
        {"/api/trigger/", true, triggerHandler(resources)},
        {"/api/stats", false, serveStats, kFromMemory},
        {"/api/ws", false, serveEventStream},
    });
    return [routes](Request& request, Reply& reply) {
        const std::string path = urlPath(request);
        for (const auto& route : *routes) {
            if (route.prefix ? path.starts_with(route.path) : path == route.path) {
                if (!route.fromMemory && deferOnIOThread(request, reply)) return;
                route.serve(request, reply);
                return;
            }
        }
        httpError(reply, http::status::not_found, "not found");
    };
}

}  // namespace tessaline::api
