// The operations resources over real HTTP: listing and ending sessions, and
// reading the activity log.
#include <gtest/gtest.h>

#include <atomic>

#include "api/handler.hpp"
#include "api_fixture.hpp"
#include "base/log.hpp"
#include "sessions/registry.hpp"

namespace tessaline::api::testing {
namespace {

using testsupport::basicAuth;
using testsupport::httpRequest;
using testsupport::requestText;

testsupport::HttpResponse call(RunningAPI& api, const std::string& method, const std::string& target,
                               const std::string& user = "admin") {
    return httpRequest(api.port(), requestText(method, target, {{"Authorization", basicAuth(user, kPassword)}}));
}

bool listed(const std::string& id) {
    for (const auto& session : sessions::List())
        if (session.ID == id) return true;
    return false;
}

TEST_F(APITest, SessionsAreListedAsTheRegistryHasThem) {
    auto api = start();
    EXPECT_EQ(api->get("/api/sessions", "admin").body, "[]\n");

    TestSessions registered;
    const std::string first = registered.add("alice");
    const std::string second = registered.add("dana");
    const auto reply = api->get("/api/sessions", "admin");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, base::encodeJSON(base::OrderedJson(sessions::List())) + "\n");

    const auto listing = base::OrderedJson::parse(reply.body);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0]["id"], first);
    EXPECT_EQ(listing[1]["id"], second);
    std::vector<std::string> keys;
    for (const auto& [key, value] : listing[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "protocol", "remote", "started_at"}));
    EXPECT_EQ(listing[0]["user"], "alice");
    EXPECT_EQ(listing[0]["remote"], "192.0.2.7");
}

TEST_F(APITest, OperationsRefuseWrongMethodsAndBadSessionIDs) {
    auto api = start();
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"POST", "/api/sessions", 405, "method not allowed\n"},
        {"DELETE", "/api/sessions", 405, "method not allowed\n"},
        {"GET", "/api/session/sess-1-1", 405, "method not allowed\n"},
        {"DELETE", "/api/session/sess-1-1", 405, "method not allowed\n"},
        {"POST", "/api/session/", 400, "missing session id\n"},
        {"GET", "/api/session/", 400, "missing session id\n"},
        {"POST", "/api/session/sess-unknown", 400, "session sess-unknown not found or not closable\n"},
        {"POST", "/api/activity", 405, "method not allowed\n"},
        {"PUT", "/api/activity?limit=5", 405, "method not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = call(*api, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(APITest, EndingASessionClosesItAndIsLogged) {
    auto api = start();
    TestSessions registered;
    std::atomic<int> closed = 0;
    const std::string id = registered.add("dana", &closed);
    const std::string bystander = registered.add("dana");

    base::CapturedLog log;
    const auto reply = call(*api, "POST", "/api/session/" + id);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, "{\"status\":\"kicked\"}\n");
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(listed(bystander));
    EXPECT_TRUE(log.contains("[AUDIT] admin ended session " + id));

    // Once ended, the session is gone for good.
    const auto again = call(*api, "POST", "/api/session/" + id);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "session " + id + " not found or not closable\n");
    EXPECT_EQ(closed, 1);
}

// alice holds the "sessions" right, dana does not; admin, carl (AdminUsers)
// and olga (AdminGroups) are administrators.
TEST_F(APITest, SessionRightsAndAdministratorSessions) {
    auto api = start();
    const struct {
        const char* caller;
        const char* owner;
        int status;
        const char* body;
    } cases[] = {
        {"alice", "dana", 200, "{\"status\":\"kicked\"}\n"},
        {"alice", "admin", 403, "only administrators can end an administrator's session\n"},
        {"alice", "olga", 403, "only administrators can end an administrator's session\n"},
        {"alice", "oscar", 200, "{\"status\":\"kicked\"}\n"},
        {"carl", "admin", 200, "{\"status\":\"kicked\"}\n"},
        {"dana", "oscar", 403, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " ends a session of " + c.owner);
        TestSessions registered;
        std::atomic<int> closed = 0;
        const std::string id = registered.add(c.owner, &closed);
        const auto reply = call(*api, "POST", "/api/session/" + id, c.caller);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(closed, c.status == 200 ? 1 : 0);
        EXPECT_EQ(listed(id), c.status != 200);
    }

    EXPECT_EQ(api->get("/api/sessions", "alice").status, 200);
    EXPECT_EQ(api->get("/api/sessions", "dana").status, 403);
}

// Callers inside the process reach the same checks without HTTP.
TEST_F(APITest, InProcessCallersAreHeldToAdministratorSessions) {
    auto mgr = auth::NewUserManager(standardAccounts());
    const Handler asAlice = NewHandlerAs(standardConfig(), mgr, "alice");
    TestSessions registered;
    const struct {
        const char* owner;
        unsigned status;
    } cases[] = {{"admin", 403}, {"dana", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        const std::string id = registered.add(c.owner);
        Request request;
        request.message = {http::verb::post, "/api/session/" + id, 11};
        Reply reply;
        asAlice(request, reply);
        EXPECT_EQ(reply.message.result_int(), c.status);
        EXPECT_EQ(listed(id), c.status != 200);
    }
}

ActivityRecord activity(std::string type, std::string user) {
    ActivityRecord record;
    record.Type = std::move(type);
    record.User = std::move(user);
    record.Path = "/file";
    return record;
}

TEST_F(APITest, ActivityIsFilteredNewestFirst) {
    auto api = start();
    const auto empty = api->get("/api/activity", "admin");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(empty.body, "{\"records\":[],\"count\":0}\n");

    RecordActivity(activity("upload", "alice"));
    RecordActivity(activity("download", "alice"));
    RecordActivity(activity("upload", "bob"));
    RecordActivity(activity("Upload", "Alice"));

    const auto reply = api->get("/api/activity?user=ALICE&type=upload", "admin");
    ASSERT_EQ(reply.status, 200);
    const auto answer = base::OrderedJson::parse(reply.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"records", "count"}));
    ASSERT_EQ(answer["count"], 2);
    ASSERT_EQ(answer["records"].size(), 2u);
    EXPECT_EQ(answer["records"][0]["user"], "Alice");
    EXPECT_EQ(answer["records"][1]["user"], "alice");
    EXPECT_EQ(reply.body, base::encodeJSON(base::OrderedJson{{"records", GetActivityLog("alice", "upload", 100)},
                                                             {"count", 2}}) +
                              "\n");

    // Query values are decoded.
    const auto encoded = base::OrderedJson::parse(api->get("/api/activity?type=%64ownload", "admin").body);
    EXPECT_EQ(encoded["count"], 1);
}

TEST_F(APITest, ActivityLimitIsBounded) {
    auto api = start();
    for (int i = 0; i < 600; ++i) RecordActivity(activity("upload", "alice"));
    const struct {
        const char* query;
        int count;
    } cases[] = {
        {"", 100},
        {"?limit=", 100},
        {"?limit=7", 7},
        {"?limit=1", 1},
        {"?limit=500", 500},
        {"?limit=501", 500},
        {"?limit=99999999999999999999999", 500},
        {"?limit=0", 100},
        {"?limit=-4", 100},
        {"?limit=-99999999999999999999999", 100},
        {"?limit=ten", 100},
        {"?limit=7x", 100},
        {"?limit=2.5", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto reply = api->get(std::string("/api/activity") + c.query, "admin");
        ASSERT_EQ(reply.status, 200);
        const auto answer = base::OrderedJson::parse(reply.body);
        EXPECT_EQ(answer["count"], c.count);
        EXPECT_EQ(answer["records"].size(), static_cast<size_t>(c.count));
    }
}

}  // namespace
}  // namespace tessaline::api::testing
