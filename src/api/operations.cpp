#include "api/operations.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "api/activity.hpp"
#include "api/auth.hpp"
#include "base/log.hpp"
#include "sessions/registry.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr int kDefaultActivityLimit = 100;
constexpr int kMaxActivityLimit = 500;

// The first value of a query parameter, decoded.
std::optional<std::string> queryValue(const Request& request, std::string_view name) {
    const auto url = boost::urls::parse_uri_reference(request.message.target());
    if (!url) return std::nullopt;
    const auto params = url->params();
    const auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

// A whole number above 0, at most the maximum; anything else (missing, not a
// number, 0 or below) means the default.
int activityLimit(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultActivityLimit;
    int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, err] = std::from_chars(text->data(), end, value);
    if (stop != end) return kDefaultActivityLimit;
    // Digits too many for the type are still a number above the maximum.
    if (err == std::errc::result_out_of_range) return text->front() == '-' ? kDefaultActivityLimit : kMaxActivityLimit;
    if (err != std::errc() || value <= 0) return kDefaultActivityLimit;
    return static_cast<int>(std::min<int64_t>(value, kMaxActivityLimit));
}

// Whether the session `id` is registered for a user whose account is an
// administrator's.
bool belongsToAdministrator(const config::Config& cfg, const auth::UserManager& mgr, const std::string& id) {
    for (const auto& session : sessions::List()) {
        if (session.ID != id) continue;
        const auto account = mgr.GetAccount(session.User);
        return account && isAdmin(cfg, *account);
    }
    return false;
}

}  // namespace

void serveSessions(Request& request, Reply& reply) {
    if (request.message.method() != http::verb::get) {
        httpError(reply, http::status::method_not_allowed, "method not allowed");
        return;
    }
    writeJSON(reply, base::OrderedJson(sessions::List()));
}

Handler sessionKillHandler(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr) {
    return [cfg = std::move(cfg), mgr = std::move(mgr)](Request& request, Reply& reply) {
        const std::string id = urlPath(request).substr(kSessionPrefix.size());
        if (id.empty()) {
            httpError(reply, http::status::bad_request, "missing session id");
            return;
        }
        if (request.message.method() != http::verb::post) {
            httpError(reply, http::status::method_not_allowed, "method not allowed");
            return;
        }
        const Principal* caller = principalFrom(request);
        const bool callerIsAdmin = caller != nullptr && caller->Admin;
        if (!callerIsAdmin && belongsToAdministrator(*cfg, *mgr, id)) {
            httpError(reply, http::status::forbidden, "only administrators can end an administrator's session");
            return;
        }
        if (const base::Error err = sessions::Kill(id)) {
            httpError(reply, http::status::bad_request, err.message());
            return;
        }
        base::logf("[AUDIT] %s ended session %s", caller != nullptr ? caller->User : std::string(), id);
        writeJSON(reply, base::OrderedJson{{"status", "kicked"}});
    };
}

void serveActivity(Request& request, Reply& reply) {
    if (request.message.method() != http::verb::get) {
        httpError(reply, http::status::method_not_allowed, "method not allowed");
        return;
    }
    const int limit = activityLimit(queryValue(request, "limit"));
    const std::vector<ActivityRecord> records =
        GetActivityLog(queryValue(request, "user").value_or(""), queryValue(request, "type").value_or(""), limit);
    base::OrderedJson answer = base::OrderedJson::object();
    answer["records"] = base::OrderedJson::array();
    for (const auto& record : records) answer["records"].push_back(record);
    answer["count"] = records.size();
    writeJSON(reply, answer);
}

}  // namespace tessaline::api
