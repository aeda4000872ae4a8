// The service's monitoring and integration operations: the dashboard
// snapshot, ending a session, saving the webhooks into the saved setup and
// the running trigger engine, and trying a read-only admin API request as
// one of the accounts.
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <chrono>

#include "api/handler.hpp"
#include "api/stats.hpp"
#include "app/service.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timetext.hpp"
#include "engine/engine.hpp"
#include "sessions/registry.hpp"

namespace tessaline::app {
namespace {

constexpr size_t kRecentShown = 50;
constexpr size_t kDeliveriesShown = 20;
// Compared whole with the decoded path of a request: /api/stats?x=1 matches, /api/stats/ and
// /api/stats/x do not.
constexpr std::array<std::string_view, 6> kTryablePaths{"/api/stats",    "/api/sessions", "/api/accounts",
                                                        "/api/config",   "/api/activity", "/api/triggers"};

// The statistics view is read by key, so that a key it lacks, or holds with
// another type, shows as 0 or empty instead of failing the whole view.
int64_t numberAt(const base::OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // The library counts unsigned values as integers too, and converting one above INT64_MAX would
    // give a wrong, negative number. So 9223372036854775808 is shown as 0.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return it->get<int64_t>();
}

std::string textAt(const base::OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 for anything that is not a readable RFC 3339 text, so one bad time does not spoil the
// rest of the view.
int64_t millisOf(const base::OrderedJson& value) {
    if (!value.is_string()) return 0;
    const auto t = base::parseRFC3339(value.get_ref<const std::string&>());
    return t ? base::unixMillis(*t) : 0;
}

// The figures, the newest recent events and the blocks of the statistics view.
DashboardView dashboardFromStats(const base::OrderedJson& stats) {
    DashboardView view;
    if (!stats.is_object()) return view;
    if (const auto it = stats.find("started_at"); it != stats.end()) view.Since = millisOf(*it);
    view.FTP = numberAt(stats, "ftp_sessions");
    view.FTPS = numberAt(stats, "ftps_sessions");
    view.SFTP = numberAt(stats, "sftp_sessions");
    view.Uploads = numberAt(stats, "total_uploads");
    view.Downloads = numberAt(stats, "total_downloads");
    view.Deletes = numberAt(stats, "total_deletes");
    view.Errors = numberAt(stats, "total_errors");
    view.BytesUp = numberAt(stats, "total_bytes_up");
    view.BytesDown = numberAt(stats, "total_bytes_down");

    // The view lists the oldest event first.
    if (const auto recent = stats.find("recent_events"); recent != stats.end() && recent->is_array()) {
        // Walks from the end to put the newest first. The limit counts kept entries, so a skipped
        // one does not use up a place: of 120 valid events, the 120th down to the 71st are shown.
        for (auto it = recent->rbegin(); it != recent->rend() && view.Recent.size() < kRecentShown; ++it) {
            if (!it->is_object()) continue;
            const auto at = it->find("ts");
            view.Recent.push_back(Activity{.Type = textAt(*it, "type"),
                                           .User = textAt(*it, "user"),
                                           .Path = textAt(*it, "path"),
                                           .Dest = textAt(*it, "dest"),
                                           .Size = numberAt(*it, "size"),
                                           .Protocol = textAt(*it, "protocol"),
                                           .At = at == it->end() ? 0 : millisOf(*at)});
        }
    }

    // Both members are objects that map a name to the time its block ends, so one loop reads them
    // and only the kind differs.
    for (const auto& [key, kind] : {std::pair{"blocked_ips", "ip"}, std::pair{"blocked_users", "user"}}) {
        const auto blocks = stats.find(key);
        if (blocks == stats.end() || !blocks->is_object()) continue;
        for (const auto& [name, until] : blocks->items())
            view.Blocked.push_back(app::Blocked{.Kind = kind, .Name = name, .Until = millisOf(until)});
    }
    // Blocks that end at the same time keep the order they were added in, addresses before users.
    // An end time that could not be read is 0 and sorts behind the later ones.
    std::stable_sort(view.Blocked.begin(), view.Blocked.end(),
                     [](const app::Blocked& a, const app::Blocked& b) { return a.Until > b.Until; });
    return view;
}

// JSON answers are shown with two spaces per level; the library's encoder
// writes strings the way the API wrote them. Anything else stays as it is.
std::string reindentJSON(const std::string& body) {
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // and the body is then returned unchanged.
    const auto parsed = base::OrderedJson::parse(body, nullptr, false);
    if (parsed.is_discarded()) return body;
    std::string out = base::encodeJSON(parsed, 2);
    // Only the layout changes: trailing white space (the API's final line
    // feed) stays.
    const size_t end = body.find_last_not_of(" \t\r\n");
    // For the body {"a":1} followed by a line feed, end is 6, so the text from position 7, the
    // line feed, is appended.
    if (end != std::string::npos) out.append(body, end + 1);
    return out;
}

// Builds the list from the same table the check uses, so the message cannot name other paths than
// those accepted.
base::Error onlyTheseRequests() {
    std::vector<std::string> paths(kTryablePaths.begin(), kTryablePaths.end());
    return base::errorf("only these requests can be tried here: %s", base::join(paths, ", "));
}

}  // namespace

void to_json(base::OrderedJson& j, const Connection& c) {
    j = base::OrderedJson::object();
    j["id"] = c.ID;
    j["user"] = c.User;
    j["protocol"] = c.Protocol;
    j["remote"] = c.Remote;
    j["since"] = c.Since;
}

void to_json(base::OrderedJson& j, const Activity& a) {
    j = base::OrderedJson::object();
    j["type"] = a.Type;
    j["user"] = a.User;
    j["path"] = a.Path;
    j["dest"] = a.Dest;
    j["size"] = a.Size;
    j["protocol"] = a.Protocol;
    j["at"] = a.At;
}

void to_json(base::OrderedJson& j, const Blocked& b) {
    j = base::OrderedJson::object();
    j["kind"] = b.Kind;
    j["name"] = b.Name;
    j["until"] = b.Until;
}

void to_json(base::OrderedJson& j, const Delivery& d) {
    j = base::OrderedJson::object();
    j["webhook"] = d.Webhook;
    j["event"] = d.Event;
    j["path"] = d.Path;
    j["ok"] = d.OK;
    j["error"] = d.Error;
    j["at"] = d.At;
}

// Each list goes through array(), so an empty one is written as [].
void to_json(base::OrderedJson& j, const DashboardView& v) {
    // push_back converts each item through the to_json overload of its type, so a new kind of list
    // needs such an overload before it can be passed here.
    const auto list = [](const auto& items) {
        base::OrderedJson out = base::OrderedJson::array();
        for (const auto& item : items) out.push_back(item);
        return out;
    };
    j = base::OrderedJson::object();
    j["running"] = v.Running;
    j["since"] = v.Since;
    j["sessions"] = v.Sessions;
    j["ftp"] = v.FTP;
    j["ftps"] = v.FTPS;
    j["sftp"] = v.SFTP;
    j["uploads"] = v.Uploads;
    j["downloads"] = v.Downloads;
    j["deletes"] = v.Deletes;
    j["errors"] = v.Errors;
    j["bytesUp"] = v.BytesUp;
    j["bytesDown"] = v.BytesDown;
    j["connections"] = list(v.Connections);
    j["recent"] = list(v.Recent);
    j["blocked"] = list(v.Blocked);
    j["deliveries"] = list(v.Deliveries);
}

void to_json(base::OrderedJson& j, const APIResult& r) {
    j = base::OrderedJson::object();
    j["status"] = r.Status;
    j["contentType"] = r.ContentType;
    j["body"] = r.Body;
    j["millis"] = r.Millis;
    j["truncated"] = r.Truncated;
}

// Hands out a shared pointer, so the engine object stays alive after mu_ is released. It may still
// be stopped right after this returns, so callers hold a usable object but not a promise that it
// is running. The lock is taken here; do not call this with mu_ held.
std::shared_ptr<engine::Engine> Service::runningEngine() const {
    std::lock_guard lock(mu_);
    return eng_ && eng_->Running() ? eng_ : nullptr;
}

base::Result<DashboardView> Service::Dashboard() const {
    if (auto err = guard()) return base::fail(err);
    const std::shared_ptr<engine::Engine> eng = runningEngine();
    // A stopped service is a normal answer, not an error: Running stays false, the numbers 0 and
    // the lists empty.
    if (!eng) return DashboardView{};

    // Each part is read on its own; together they need not be one instant.
    DashboardView view = dashboardFromStats(api::GetStats());
    view.Running = true;
    std::vector<sessions::SessionInfo> sessions = sessions::List();
    std::reverse(sessions.begin(), sessions.end());  // listed oldest first
    for (const auto& s : sessions) {
        view.Connections.push_back(Connection{.ID = s.ID,
                                              .User = s.User,
                                              .Protocol = s.Protocol,
                                              .Remote = s.Remote,
                                              .Since = base::unixMillis(s.StartedAt)});
    }
    // Counted from the list just built, so the total and the connections shown agree even if the
    // protocol counters, read a moment earlier, differ.
    view.Sessions = static_cast<int64_t>(view.Connections.size());
    // Without a trigger engine the deliveries simply stay empty.
    if (const auto triggers = eng->TriggerEngine()) {
        const std::vector<events::TriggerResult> results = triggers->GetResults();  // oldest first
        for (auto it = results.rbegin(); it != results.rend() && view.Deliveries.size() < kDeliveriesShown; ++it) {
            view.Deliveries.push_back(Delivery{.Webhook = it->TriggerName,
                                               .Event = it->Event.Type,
                                               .Path = it->Event.Path,
                                               .OK = it->Status == "success",
                                               .Error = it->Error,
                                               .At = base::unixMillis(it->Timestamp)});
        }
    }
    return view;
}

base::Error Service::Disconnect(const std::string& id) {
    if (auto err = guard()) return err;
    base::Error err = sessions::Kill(id);
    // Recorded before the error is returned, so failed attempts reach the audit log too.
    logging_->auditApp("app.session_disconnected", id, err);
    if (err) return err;
    base::logInfo("Connection %q disconnected from the app", id);
    return {};
}

// Validates first, then swaps the list into memory under mu_, writes the setup without holding
// mu_, and puts the old list back if the write fails. The running engine gets the list only after
// the save succeeded, so a failed save never changes what it does.
base::Error Service::SaveWebhooks(std::vector<Webhook> webhooks) {
    if (auto err = guard()) return err;
    auto normalized = normalizeWebhooks(webhooks);
    if (!normalized) return normalized.error();
    const std::vector<Webhook>& list = *normalized;

    // Copies, so that the target checks below can run without holding mu_.
    app::Profile saved, live;
    bool wasRunning = false;
    {
        std::lock_guard lock(mu_);
        saved = profile_;
        live = live_;
        wasRunning = eng_ && eng_->Running();
    }
    // The running servers may listen on other ports than the saved setup.
    if (auto err = saved.checkWebhookTargets(list)) return err;
    if (wasRunning) {
        if (auto err = live.checkWebhookTargets(list)) return err;
    }

    uint64_t version = 0;
    app::Profile previous, updated;
    std::vector<Webhook> oldLive;
    std::shared_ptr<engine::Engine> running;
    {
        std::lock_guard lock(mu_);
        // Asked again because the lock was released since the first look. The answer taken here is
        // used for the rest of the call: it decides whether live_ changes, whether it is restored
        // and whether the engine is updated.
        if (eng_ && eng_->Running()) running = eng_;
        previous = profile_;
        oldLive = live_.Webhooks;
        profile_.Webhooks = list;
        if (running) live_.Webhooks = list;
        // Raised under the same lock as the change itself, so the number identifies exactly this
        // state of the profile. The copy after it is what goes to disk under that number.
        version = ++profileVer_;
        updated = profile_;
    }
    base::Error err = saveProfileVersioned(version, updated);
    if (err) {
        std::lock_guard lock(mu_);
        // A newer change made meanwhile is not undone.
        if (profileVer_ == version) {
            profile_ = previous;
            if (running) live_.Webhooks = oldLive;
            // The undo gets a number of its own. After a failed version 8 the count goes to 9, so
            // 8 is never taken for the restored setup.
            ++profileVer_;
        }
    }
    // Placed after the undo and before the return, so the audit entry is written for both outcomes
    // and carries the error when there is one.
    logging_->auditApp("app.webhooks_saved",
                       base::format("%d webhook(s): %s", static_cast<int64_t>(list.size()), webhookNames(list)), err);
    if (err) return err;

    base::logInfo("Webhooks saved: %d", static_cast<int64_t>(list.size()));
    warnLocalWebhooks(list);
    if (running) applyRunningWebhooks(running, version, list);
    notify();
    return {};
}

void Service::applyRunningWebhooks(const std::shared_ptr<engine::Engine>& eng, uint64_t version,
                                   const std::vector<Webhook>& webhooks) {
    std::vector<config::TriggerConfig> triggers;
    // Converted before the lock is taken, which keeps the locked part short.
    for (const auto& webhook : webhooks) triggers.push_back(webhook.trigger());
    // Two saves that finish out of order leave the later list running, as
    // they leave it on disk.
    std::lock_guard lock(runningWebhooksMu_);
    // If version 9 arrives before 8, the call for 8 ends here. The mutex is held to the end of the
    // function, so the configuration and the trigger engine receive the same list in the same
    // order.
    if (version < runningWebhooksVer_) return;
    runningWebhooksVer_ = version;
    {
        // The inner block ends the configuration's write lock before the trigger engine is called.
        // The configuration gets a copy, because the list is moved away afterwards.
        auto write = eng->Config()->WriteLock();
        eng->Config()->Triggers = triggers;
    }
    if (const auto engineTriggers = eng->TriggerEngine()) engineTriggers->UpdateTriggers(std::move(triggers));
}

base::Result<APIResult> Service::TryAPI(const std::string& account, const std::string& request) {
    if (auto err = guard()) return base::fail(err);
    const auto url = boost::urls::parse_uri_reference(base::trimSpace(request));
    if (!url || url->has_scheme() || url->has_authority() ||
        std::find(kTryablePaths.begin(), kTryablePaths.end(), url->path()) == kTryablePaths.end())
        return base::fail(onlyTheseRequests());
    const std::shared_ptr<engine::Engine> eng = runningEngine();
    if (!eng) return base::fail(base::Error("start sharing to try the API"));
    const std::string name(base::trimSpace(account));
    if (name.empty()) return base::fail(base::Error("choose the account to send the request as"));

    // The handler is called directly in this thread, acting as the named account, so no connection
    // is opened. The request holds just what is set here: the GET method, the target and 11, which
    // is how the library writes HTTP/1.1.
    const api::Handler handler = api::NewHandlerAs(eng->Config(), eng->UserManager(), name);
    api::Request req;
    req.message.method(api::http::verb::get);
    // Path and query as typed, still percent-encoded, without any fragment.
    req.message.target(url->encoded_target());
    req.message.version(11);
    api::Reply reply;
    const auto begin = std::chrono::steady_clock::now();
    handler(req, reply);
    // Covers the handler alone, not the formatting below. The steady clock is not affected by
    // changes to the system time, and an answer in under a millisecond shows as 0.
    const auto took = std::chrono::steady_clock::now() - begin;

    APIResult result;
    result.Status = reply.message.result_int();
    result.ContentType = std::string(reply.message[api::http::field::content_type]);
    result.Body = std::move(reply.message.body());
    result.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // Matching the beginning also accepts a type with a parameter, such as application/json;
    // charset=utf-8. Indenting comes before the cut, because a shortened body would no longer
    // parse and because the limit applies to the longer, indented text.
    if (result.ContentType.starts_with("application/json")) result.Body = reindentJSON(result.Body);
    if (result.Body.size() > kTryAPIBodyLimit) {
        result.Body.resize(kTryAPIBodyLimit);
        result.Truncated = true;
    }
    return result;
}

}  // namespace tessaline::app
