// The monitoring and integration operations, called through the operation
// surface as the user interface calls them: the dashboard, ending a session,
// saving webhooks into the saved setup and the running servers, and trying
// the admin API as one of the accounts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "api/activity.hpp"
#include "api/stats.hpp"
#include "app/service_access.hpp"
#include "app/surface_fixture.hpp"
#include "auth/password.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "events/stream.hpp"
#include "sessions/registry.hpp"
#include "support/files.hpp"
#include "support/http_receiver.hpp"
#include "support/wait.hpp"

using namespace tessaline;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using app::ServiceTestAccess;
using namespace app::testing;
using testsupport::waitUntil;

constexpr std::string_view kLocked = "Tessaline is locked: enter the app password to continue";
// The full text users read, with the list of requests in its fixed order; a change to the allowed
// requests has to be made here too.
constexpr std::string_view kOnlyThese =
    "only these requests can be tried here: /api/stats, /api/sessions, /api/accounts, /api/config, /api/activity, "
    "/api/triggers";

// The password follows from the name, "boss" giving "boss-password". Rights and the admin flag are
// separate, so a test can give an account one without the other.
app::Account withAccess(const std::string& user, std::vector<std::string> access, bool admin = false) {
    app::Account a = account(user, user + "-password");
    a.Access = std::move(access);
    a.Admin = admin;
    return a;
}

// The triggers that deliver at this moment. Compare configuredTriggerNames, which reads the list
// in the engine's configuration; saving webhooks has to keep the two equal.
std::vector<std::string> runningTriggerNames(const std::shared_ptr<engine::Engine>& eng) {
    return namesOf(eng->TriggerEngine()->GetTriggers());
}

std::vector<std::string> configuredTriggerNames(const std::shared_ptr<engine::Engine>& eng) {
    // The lock object lives until the function returns, so the list cannot change while its names
    // are copied.
    auto read = eng->Config()->ReadLock();
    return namesOf(eng->Config()->Triggers);
}

TEST(Dashboard, WithoutRunningServersEverythingIsEmpty) {
    // Compared as text, so the order of the keys and the empty arrays count too: the interface
    // gets the full shape even when nothing runs.
    const std::string empty =
        R"({"running":false,"since":0,"sessions":0,"ftp":0,"ftps":0,"sftp":0,"uploads":0,"downloads":0,)"
        R"("deletes":0,"errors":0,"bytesUp":0,"bytesDown":0,"connections":[],"recent":[],"blocked":[],)"
        R"("deliveries":[]})";
    Surface s;
    auto never = s.call("Dashboard");
    ASSERT_TRUE(never);
    EXPECT_EQ(never->dump(), empty);

    // What a stopped run left in the statistics is not shown either.
    ASSERT_EQ(s.start(s.f.ftpSetup(freePort())), "");
    // Leaves a real upload in the statistics before stopping. The figures outlive the run, so the
    // dashboard has to hide them by itself.
    api::RecordEvent("upload", "alice", "/a.txt", "", 5, "ftp", base::now(), "127.0.0.1", "s1");
    ASSERT_EQ(s.failure("Stop"), "");
    auto stopped = s.call("Dashboard");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->dump(), empty);
}

TEST(Dashboard, ShowsTheRunsFiguresNewestFirst) {
    Surface s;
    // The start time is not known exactly, so the clock is read on both sides of the start and
    // "since" must lie between the two.
    const int64_t before = base::unixMillis(base::now());
    ASSERT_EQ(s.start(s.f.ftpSetup(freePort())), "");
    const int64_t after = base::unixMillis(base::now());

    const base::TimePoint t0 = base::now();
    // Even numbers are uploads and odd ones downloads, 60 of each, and sizes run from 100 to 219.
    // Uploads add up to 6000 + 3540 = 9540 bytes and downloads to 6000 + 3600 = 9600, the figures
    // expected below. Times one millisecond apart give the events a definite order.
    for (int i = 0; i < 120; ++i) {
        api::RecordEvent(i % 2 == 0 ? "upload" : "download", "alice", "/f" + std::to_string(i), "", 100 + i, "ftp",
                         t0 + std::chrono::milliseconds(i), "127.0.0.1", "s1");
    }
    // Raises the count for one protocol without registering a session. That is why "sftp" is 1 and
    // "ftp" 0 below, while "sessions" is 2, the number of sessions registered next.
    api::UpdateSessionCount("sftp", 1);
    const std::string older = sessions::Register("ftp", "alice", "10.0.0.1");
    const std::string newer = sessions::Register("sftp", "bob", "10.0.0.2");
    // One reading of the clock serves all the blocks, so their end times can be computed again
    // exactly in the comparison.
    const base::TimePoint now = base::now();
    api::RecordBlockedIP("192.0.2.7", now + 10min);
    api::RecordBlockedUser("bob", now + 20min);
    api::RecordBlockedIP("192.0.2.8", now - 1s);  // already ended

    auto view = s.call("Dashboard");
    // Unregistered before the first assertion: a failing ASSERT would leave the test at once, and
    // the sessions would stay in the shared registry for later tests.
    sessions::Unregister(older);
    sessions::Unregister(newer);
    ASSERT_TRUE(view);
    const Json& v = *view;
    EXPECT_TRUE(v["running"].get<bool>());
    EXPECT_GE(v["since"].get<int64_t>(), before);
    EXPECT_LE(v["since"].get<int64_t>(), after);

    struct Figure {
        const char* key;
        int64_t want;
    };
    const Figure figures[] = {{"sessions", 2},  {"ftp", 0},         {"ftps", 0},          {"sftp", 1},
                              {"uploads", 60},  {"downloads", 60},  {"deletes", 0},       {"errors", 0},
                              {"bytesUp", 9540}, {"bytesDown", 9600}};
    for (const auto& f : figures) EXPECT_EQ(v[f.key].get<int64_t>(), f.want) << f.key;

    ASSERT_EQ(v["connections"].size(), 2u);
    EXPECT_EQ(v["connections"][0]["id"], newer);
    EXPECT_EQ(v["connections"][1]["id"], older);
    // The time of registration is not known to the test, so "since" is taken from the answer
    // itself; the other fields and the key order are still checked.
    const Json& connection = v["connections"][0];
    EXPECT_EQ(connection.dump(), Json({{"id", newer},
                                       {"user", "bob"},
                                       {"protocol", "sftp"},
                                       {"remote", "10.0.0.2"},
                                       {"since", connection["since"]}})
                                     .dump());

    // The newest 50 of 120, newest first.
    ASSERT_EQ(v["recent"].size(), 50u);
    // Event 119 comes first and event 70 last, as 119 - 49 = 70.
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(v["recent"][i]["path"], "/f" + std::to_string(119 - i)) << i;
    EXPECT_EQ(v["recent"][0].dump(),
              Json({{"type", "download"},
                    {"user", "alice"},
                    {"path", "/f119"},
                    {"dest", ""},
                    {"size", 219},
                    {"protocol", "ftp"},
                    {"at", base::unixMillis(t0 + 119ms)}})
                  .dump());

    // Only blocks that have not ended, the latest end first.
    EXPECT_EQ(v["blocked"].dump(), Json::array({Json({{"kind", "user"},
                                                      {"name", "bob"},
                                                      {"until", base::unixMillis(now + 20min)}}),
                                                Json({{"kind", "ip"},
                                                      {"name", "192.0.2.7"},
                                                      {"until", base::unixMillis(now + 10min)}})})
                                       .dump());
    EXPECT_EQ(v["deliveries"], Json::array());
}

TEST(Webhooks, SavingWhileSharingReplacesTheRunningTriggers) {
    Surface s;
    testsupport::HttpReceiver receiver([](const testsupport::HttpReceiver::Request&) {
        return testsupport::HttpReceiver::Reply{};
    });
    const std::string hookURL = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook";
    app::Profile setup = s.f.ftpSetup(freePort());
    // The first hook listens for the same event at the same address as its later replacement. If
    // it survived the save, the receiver would get two requests.
    setup.Webhooks = {{.Name = "first", .Enabled = true, .Events = {"upload"}, .URL = hookURL, .LocalNetwork = true}};
    ASSERT_EQ(s.start(setup), "");
    auto eng = ServiceTestAccess::engine(*s.service);
    ASSERT_TRUE(eng);

    // A trigger added through the admin API meanwhile.
    const app::Webhook added{.Name = "api-added", .Enabled = true, .Events = {"upload"}, .URL = "https://hooks.test/x"};
    // A returned error converts to true, so ASSERT_FALSE here means that adding worked. The
    // trigger now runs but is in no saved setup, and the save below must drop it all the same.
    ASSERT_FALSE(eng->TriggerEngine()->AddTrigger(added.trigger()));
    ASSERT_EQ(runningTriggerNames(eng), (std::vector<std::string>{"first", "api-added"}));

    const uint64_t loadedAt = s.version();
    const size_t statesBefore = s.f.host->count("state");
    // Written untidily on purpose: the name is trimmed and its inner space becomes a hyphen,
    // giving "second-hook", and the event is put into lower case.
    const Json second = {{"name", " second hook "},
                         {"enabled", true},
                         {"events", {"Upload"}},
                         {"url", hookURL},
                         {"localNetwork", true}};
    // The outer array is the list of arguments and the inner one the list of webhooks, which is
    // the operation's single argument.
    auto saved = s.call("SaveWebhooks", Json::array({Json::array({second})}));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->is_null());

    // One save has to reach all of these: the running triggers, the engine's configuration, the
    // setup in memory, the setup of the running servers and the file on disk.
    const std::vector<std::string> want{"second-hook"};
    EXPECT_EQ(runningTriggerNames(eng), want);
    EXPECT_EQ(configuredTriggerNames(eng), want);
    EXPECT_EQ(webhookNamesOf(*s.call("Profile")), want);
    EXPECT_EQ(webhookNamesOf(*s.call("LiveProfile")), want);
    EXPECT_EQ(namesOf(s.f.store.LoadProfile().profile.Webhooks), want);
    EXPECT_EQ((*s.call("Profile"))["webhooks"][0]["events"], Json::array({"upload"}));
    // Exactly one step, as one save is one change. The interface hands the version back when it
    // saves a setup, so it has to learn the new one, which the state message checked next
    // announces.
    EXPECT_EQ(s.version(), loadedAt + 1);
    EXPECT_GT(s.f.host->count("state"), statesBefore);
    auto audit = s.f.auditOf("app.webhooks_saved");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].outcome, "success");
    EXPECT_EQ(audit[0].detail, "1 webhook(s): second-hook");

    // The saved list is the one that delivers now, and the dashboard shows it.
    events::Publish(events::Event{.Type = "upload", .User = "alice", .Path = "/report.pdf", .Protocol = "ftp"});
    ASSERT_TRUE(receiver.waitForRequests(1));
    EXPECT_EQ(Json::parse(receiver.requests()[0].body)["trigger"], "second-hook");
    Json deliveries;
    // The receiver can have the request before the delivery is entered in the dashboard's list, so
    // the list is polled instead of read once.
    ASSERT_TRUE(waitUntil([&] {
        deliveries = (*s.call("Dashboard"))["deliveries"];
        return !deliveries.empty();
    }));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0]["webhook"], "second-hook");
    EXPECT_EQ(deliveries[0]["event"], "upload");
    EXPECT_EQ(deliveries[0]["path"], "/report.pdf");
    EXPECT_EQ(deliveries[0]["ok"], true);
    EXPECT_EQ(deliveries[0]["error"], "");
    EXPECT_GT(deliveries[0]["at"].get<int64_t>(), 0);
    // Still one request after the delivery was recorded, so the replaced hook did not send as
    // well.
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(Webhooks, RefusedListsChangeNothing) {
    Surface s;
    const int livePort = freePort();
    ASSERT_EQ(s.start(s.f.ftpSetup(livePort)), "");
    auto eng = ServiceTestAccess::engine(*s.service);
    // The saved setup moves FTP to another port; the running servers keep theirs.
    int savedPort = freePort();
    while (savedPort == livePort) savedPort = freePort();
    // Saving while sharing changes the stored setup and leaves the running servers as they are.
    // From here on Tessaline has two FTP ports to protect, the live one and the saved one.
    ASSERT_EQ(s.failure("SaveProfile", Json::array({Json(s.f.ftpSetup(savedPort)), s.version()})), "");

    const std::string setupFile = s.f.store.Dir() + "/profile.dat";
    // Everything a save could touch is captured here, after the setup was saved, so that each
    // refused list can be compared with the same starting point.
    const uint64_t version = s.version();
    const Json profile = *s.call("Profile");
    const Json live = *s.call("LiveProfile");
    const std::string onDisk = testsupport::readFile(setupFile);
    const size_t states = s.f.host->count("state");
    // A valid webhook goes first in each list, so a list that is applied item by item would leave
    // it behind and be noticed.
    const Json fine = {{"name", "fine"}, {"enabled", true}, {"events", {"upload"}}, {"url", "https://hooks.test/a"}};

    struct Case {
        Json hook;
        std::string want;
    };
    const std::string ownPort = "webhook \"%s\" points to Tessaline's own FTP port %d on this computer; send it to "
                                "another program, on another port";
    // The first two cases aim at the live and the saved port, one through the address with http
    // and the other through "localhost" with https, and both are refused. The last repeats the
    // name of the valid webhook in capitals, so names are compared without case.
    const Case cases[] = {
        {{{"name", "live"}, {"events", {"upload"}}, {"url", base::format("http://127.0.0.1:%d/x", livePort)},
          {"localNetwork", true}},
         base::format(ownPort, "live", livePort)},
        {{{"name", "saved"}, {"events", {"upload"}}, {"url", base::format("https://localhost:%d/x", savedPort)}},
         base::format(ownPort, "saved", savedPort)},
        {{{"name", "odd"}, {"events", {"chmod"}}, {"url", "https://hooks.test/b"}},
         "webhook \"odd\": unknown event \"chmod\""},
        {{{"name", "FINE"}, {"events", {"upload"}}, {"url", "https://hooks.test/c"}}, "webhook \"FINE\" is listed twice"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.failure("SaveWebhooks", Json::array({Json::array({fine, c.hook})})), c.want);
        EXPECT_EQ(s.version(), version);
        EXPECT_EQ(*s.call("Profile"), profile);
        EXPECT_EQ(*s.call("LiveProfile"), live);
        EXPECT_EQ(testsupport::readFile(setupFile), onDisk);
        // The servers started without webhooks, so anything listed here would come from a refused
        // list.
        EXPECT_TRUE(runningTriggerNames(eng).empty());
        EXPECT_EQ(s.f.host->count("state"), states);
    }
    // A list refused by the checks leaves no audit record; a list that passes them and then fails
    // to be written does, as the next test shows.
    EXPECT_TRUE(s.f.auditOf("app.webhooks_saved").empty());
}

TEST(Webhooks, FailedWriteIsRolledBack) {
    Surface s;
    app::Profile setup = s.f.ftpSetup(freePort());
    setup.Webhooks = {{.Name = "first", .Enabled = true, .Events = {"upload"}, .URL = "https://hooks.test/a"}};
    ASSERT_EQ(s.start(setup), "");
    auto eng = ServiceTestAccess::engine(*s.service);
    const uint64_t version = s.version();

    // A folder in the way of the setup file makes the write fail.
    const fs::path target = fs::path(s.f.store.Dir()) / "profile.dat";
    // The file is replaced by a folder that is not empty, so the new setup can be neither written
    // into that path nor renamed onto it.
    fs::remove(target);
    fs::create_directories(target / "in-the-way");

    const Json replacement = {{"name", "new"}, {"enabled", true}, {"events", {"upload"}}, {"url", "https://hooks.test/b"}};
    const std::string err = s.failure("SaveWebhooks", Json::array({Json::array({replacement})}));
    ASSERT_NE(err, "");

    const std::vector<std::string> kept{"first"};
    // The version is not wound back: applying the list and undoing it count as one change each, so
    // a number read before the attempt is out of date.
    EXPECT_EQ(s.version(), version + 2);
    EXPECT_EQ(webhookNamesOf(*s.call("Profile")), kept);
    EXPECT_EQ(webhookNamesOf(*s.call("LiveProfile")), kept);
    // The running triggers are put back too, not just the stored setup; otherwise the servers
    // would go on delivering to a webhook that was never saved.
    EXPECT_EQ(runningTriggerNames(eng), kept);
    EXPECT_EQ(configuredTriggerNames(eng), kept);
    auto audit = s.f.auditOf("app.webhooks_saved");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].outcome, "failure");
    // The audit holds the same text that the caller was given, and the detail names the list that
    // was attempted, not the one that was kept.
    EXPECT_EQ(audit[0].error, err);
    EXPECT_EQ(audit[0].detail, "1 webhook(s): new");
}

TEST(Disconnect, EndsTheSessionAndAuditsEitherOutcome) {
    Surface s;
    std::atomic<int> closed{0};
    // The last argument is what ends the connection. An empty error reports success, and the
    // counter shows that it was called once.
    const std::string id = sessions::Register("ftp", "alice", "10.0.0.1", [&] {
        ++closed;
        return base::Error();
    });
    // A session whose closing fails, to see that its own error text reaches the caller.
    const std::string stuck = sessions::Register("sftp", "bob", "10.0.0.2", [] { return base::Error("socket gone"); });

    base::CapturedLog log;
    auto ended = s.call("Disconnect", Json::array({id}));
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->is_null());
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(log.contains("[INFO] Connection \"" + id + "\" disconnected from the app"));

    struct Case {
        std::string id, want;
    };
    // Ending a session twice gives the same answer as an unknown id, since the first call already
    // took it out of reach. The stuck session differs: it is found, and its closer's error is
    // passed on.
    const Case failures[] = {
        {id, "session " + id + " not found or not closable"},  // already ended
        {"sess-unknown", "session sess-unknown not found or not closable"},
        {stuck, "socket gone"},
    };
    for (const auto& c : failures) EXPECT_EQ(s.failure("Disconnect", Json::array({c.id})), c.want);
    // Taken out by hand, so that the shared registry does not carry this session into later tests.
    sessions::Unregister(stuck);

    auto audit = s.f.auditOf("app.session_disconnected");
    // One success and the three failures, in the order of the calls. The success takes index 0, so
    // failure i is found at i + 1.
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[0].detail, id);
    EXPECT_EQ(audit[0].outcome, "success");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(audit[i + 1].detail, failures[i].id);
        EXPECT_EQ(audit[i + 1].outcome, "failure");
        EXPECT_EQ(audit[i + 1].error, failures[i].want);
    }
}

// Accounts with different rights, sharing on a free port.
struct TrySetup {
    Surface s;
    TrySetup() {
        app::Profile setup = s.f.ftpSetup(freePort());
        app::Account gone = withAccess("gone", {"dashboard"});
        // The account keeps its dashboard right and is locked, so a refusal can only come from the
        // lock.
        gone.Locked = true;
        // One account without rights, one with a single right, an administrator with an empty list
        // and a locked one: enough to tell the reasons for a refusal apart.
        setup.Accounts = {account("alice", "alice-password"), withAccess("watcher", {"dashboard"}),
                          withAccess("boss", {}, true), gone};
        // EXPECT instead of ASSERT, because ASSERT returns from the function with a value-less
        // return statement that a constructor does not accept.
        EXPECT_EQ(s.start(setup), "");
    }
    // Hands back the whole result, so a test can tell an operation that failed from an API answer
    // that carries a refusal.
    base::Result<Json> tryAPI(const std::string& user, const std::string& request) const {
        return s.call("TryAPI", Json::array({user, request}));
    }
};

TEST(TryAPI, AnswersWithTheRightsOfTheChosenAccount) {
    TrySetup t;
    api::RecordActivity(api::ActivityRecord{.Type = "upload", .User = "alice", .Path = "/a.txt", .Status = "success"});
    struct Case {
        std::string user, request;
        int status;
        std::string body;  // the whole body, or with a trailing "…" its beginning
        bool json;
    };
    // A refusal by the API is a successful call with status 403. Spaces around the account and the
    // request are removed and the "#top" part is ignored. The administrator needs no listed right,
    // and an unknown account gets the same answer as a locked one.
    const Case cases[] = {
        {"watcher", "/api/stats", 200, "{\n  \"uptime\": …", true},
        {" boss ", " /api/activity?limit=1 ", 200, "{\n  \"records\": [\n    {\n      \"type\": \"upload\",…", true},
        {"boss", "/api/sessions#top", 200, "[]\n", true},
        {"alice", "/api/stats", 403, "forbidden: requires 'dashboard' permission\n", false},
        {"watcher", "/api/sessions", 403, "forbidden: requires 'sessions' permission\n", false},
        {"nobody", "/api/stats", 403, "forbidden: unknown or locked account\n", false},
        {"gone", "/api/stats", 403, "forbidden: unknown or locked account\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " " + c.request);
        auto result = t.tryAPI(c.user, c.request);
        ASSERT_TRUE(result) << result.error().message();
        const Json& r = *result;
        std::vector<std::string> keys;
        for (const auto& [key, value] : r.items()) keys.push_back(key);
        // Iteration follows the order in the answer, so this fixes the order of the keys as well
        // as the set.
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "contentType", "body", "millis", "truncated"}));
        EXPECT_EQ(r["status"], c.status);
        const std::string body = r["body"].get<std::string>();
        if (c.body.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its byte length is subtracted rather
            // than one character.
            EXPECT_TRUE(body.starts_with(c.body.substr(0, c.body.size() - std::string_view("…").size()))) << body;
        } else {
            EXPECT_EQ(body, c.body);
        }
        // Compares the beginning alone, as a content type may be followed by parameters such as
        // the character set.
        EXPECT_EQ(r["contentType"].get<std::string>().starts_with("application/json"), c.json);
        if (c.json) {
            // Parsing without exceptions returns a discarded value for bad text, so a broken body
            // fails this line and the loop goes on.
            EXPECT_FALSE(Json::parse(body, nullptr, false).is_discarded());
        }
        EXPECT_GE(r["millis"].get<int64_t>(), 0);
        EXPECT_EQ(r["truncated"], false);
    }
}

TEST(TryAPI, RefusesWhatCannotBeTried) {
    Surface stopped;
    EXPECT_EQ(stopped.failure("TryAPI", Json::array({"boss", "/api/stats"})), "start sharing to try the API");
    // The request is judged before the state of the servers: one that is never allowed is refused
    // with its own message even when nothing is running.
    EXPECT_EQ(stopped.failure("TryAPI", Json::array({"boss", "/api/ws"})), kOnlyThese);

    TrySetup t;
    struct Case {
        std::string user, request, want;
    };
    // The path has to match an entry of the list exactly. A full address, one that starts with two
    // slashes, a trailing or missing slash and a broken escape all fail, so a request cannot be
    // pointed at another host. The last case is a blank account, which is checked as well.
    const Case cases[] = {
        {"boss", "/api/ws", std::string(kOnlyThese)},
        {"boss", "/api/account/alice", std::string(kOnlyThese)},
        {"boss", "/api/session/sess-1", std::string(kOnlyThese)},
        {"boss", "http://127.0.0.1:8080/api/stats", std::string(kOnlyThese)},
        {"boss", "//127.0.0.1/api/stats", std::string(kOnlyThese)},
        {"boss", "/api/stats/", std::string(kOnlyThese)},
        {"boss", "api/stats", std::string(kOnlyThese)},
        {"boss", "/api/%zz", std::string(kOnlyThese)},
        {"boss", "", std::string(kOnlyThese)},
        {" ", "/api/stats", "choose the account to send the request as"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.s.failure("TryAPI", Json::array({c.user, c.request})), c.want) << c.user << " " << c.request;
}

TEST(TryAPI, LongAnswersAreCut) {
    TrySetup t;
    // Some 300 KB of activity once indented.
    for (int i = 0; i < 300; ++i) {
        // Each path alone is longer than 900 bytes, so 300 records exceed 270,000 bytes before the
        // other fields and the indentation are added.
        api::RecordActivity(api::ActivityRecord{.Type = "upload",
                                                .User = "boss",
                                                .Path = "/" + std::string(900, 'p') + std::to_string(i),
                                                .Protocol = "ftp",
                                                .Status = "success"});
    }
    auto cut = t.tryAPI("boss", "/api/activity?limit=300");
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ((*cut)["status"], 200);
    EXPECT_EQ((*cut)["truncated"], true);
    const std::string body = (*cut)["body"].get<std::string>();
    // A cut answer has exactly the permitted size. It usually ends in the middle of the JSON, so
    // its beginning is compared here instead of being parsed.
    EXPECT_EQ(body.size(), app::kTryAPIBodyLimit);
    EXPECT_TRUE(body.starts_with("{\n  \"records\": [\n    {\n      \"type\": \"upload\",\n      \"user\": \"boss\",\n"
                                 "      \"path\": \"/ppp"))
        << body.substr(0, 80);

    // The same records with a smaller limit stay below the size, and the body is then complete and
    // parses to all 200.
    auto whole = t.tryAPI("boss", "/api/activity?limit=200");
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)["truncated"], false);
    const std::string full = (*whole)["body"].get<std::string>();
    EXPECT_LT(full.size(), app::kTryAPIBodyLimit);
    EXPECT_EQ(Json::parse(full)["records"].size(), 200u);
}

TEST(MonitoringLock, GuardedOperationsRefuseWhileLocked) {
    Fixture f;
    auto hash = auth::HashPassword("app-password");
    ASSERT_TRUE(hash);
    // The hash is stored before the service is created, so the service finds it and starts out
    // locked. A returned error converts to true, so ASSERT_FALSE means that it was saved.
    ASSERT_FALSE(f.store.SaveLockHash(*hash));
    auto service = f.service();
    app::Operations ops(service);
    // The closer would report success, so nothing but the lock stands between the call below and
    // the end of this session.
    const std::string id = sessions::Register("ftp", "alice", "10.0.0.1", [] { return base::Error(); });

    struct Case {
        std::string op;
        Json args;
    };
    // The arguments have the right form, so the refusal comes from the lock and not from a
    // complaint about the input. The empty list would otherwise be a valid one that removes all
    // webhooks.
    const Case cases[] = {
        {"Dashboard", Json::array()},
        {"Disconnect", Json::array({id})},
        {"SaveWebhooks", Json::array({Json::array()})},
        {"TryAPI", Json::array({"alice", "/api/stats"})},
    };
    for (const auto& c : cases) {
        auto result = ops.Call(c.op, c.args);
        ASSERT_FALSE(result) << c.op;
        EXPECT_EQ(result.error().message(), kLocked) << c.op;
    }
    // Nothing was done behind the lock.
    const auto listed = sessions::List();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& info) { return info.ID == id; }));
    sessions::Unregister(id);
    // Refused calls leave no audit record either, neither of a success nor of a failure.
    EXPECT_TRUE(f.auditOf("app.webhooks_saved").empty());
    EXPECT_TRUE(f.auditOf("app.session_disconnected").empty());
    // State has to answer while locked, as the interface needs it to find out that a password is
    // wanted.
    EXPECT_TRUE(ops.Call("State", Json::array()));
}

}  // namespace
