#include "api/stats_handler.hpp"

#include "api/stats.hpp"
#include "base/json.hpp"

namespace tessaline::api {

namespace {

http::response<http::string_body> answer(const http::request<http::string_body>& request, http::status status,
                                         std::string_view contentType, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, contentType);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// What an anonymous caller may see: no blocks, and of recent events only
// their type, size, protocol and time.
void redact(base::OrderedJson& view) {
    view["blocked_ips"] = base::OrderedJson::object();
    view["blocked_users"] = base::OrderedJson::object();
    for (auto& entry : view["recent_events"]) {
        entry["user"] = "";
        entry["path"] = "";
        entry.erase("dest");
    }
}

}  // namespace

http::response<http::string_body> StatsHandler(const http::request<http::string_body>& request,
                                               const Principal* principal) {
    if (request.method() != http::verb::get) {
        auto response = answer(request, http::status::method_not_allowed, "text/plain; charset=utf-8",
                               "method not allowed\n");
        response.set("X-Content-Type-Options", "nosniff");
        return response;
    }
    base::OrderedJson view = GetStats();
    const bool anonymous = principal == nullptr || (principal->Anonymous && !principal->Admin);
    if (anonymous) redact(view);
    return answer(request, http::status::ok, "application/json; charset=utf-8", base::encodeJSON(view) + "\n");
}

}  // namespace tessaline::api
