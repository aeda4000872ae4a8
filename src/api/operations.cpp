#include "api/operations.hpp"

#include <string>

#include "api/activity.hpp"
#include "api/auth.hpp"
#include "api/query.hpp"
#include "base/log.hpp"
#include "sessions/registry.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr int kDefaultActivityLimit = 100;
constexpr int kMaxActivityLimit = 500;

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
    const int limit = boundedCount(queryValue(request, "limit"), kDefaultActivityLimit, kMaxActivityLimit);
    const std::vector<ActivityRecord> records =
        GetActivityLog(queryValue(request, "user").value_or(""), queryValue(request, "type").value_or(""), limit);
    base::OrderedJson answer = base::OrderedJson::object();
    answer["records"] = base::OrderedJson::array();
    for (const auto& record : records) answer["records"].push_back(record);
    answer["count"] = records.size();
    writeJSON(reply, answer);
}

}  // namespace tessaline::api
