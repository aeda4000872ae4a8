// The admin API over real HTTP: authentication and its answers, the
// credential cache, wrong-password blocking, public mode, the cross-origin
// rule, the address filter, the route rights and change auditing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/auth.hpp"
#include "api_fixture.hpp"
#include "base/log.hpp"
#include "security/authslots.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::api::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::basicAuth;
using testsupport::httpRequest;
using testsupport::requestText;

constexpr const char* kChallenge = "Basic realm=\"Tessaline API\", charset=\"UTF-8\"";

std::vector<ActivityRecord> failedLogins() { return GetActivityLog("", "login_failed", 500); }

// Holds every password-check slot while it lives, as a storm of sign-ins
// would.
class AllSlotsTaken {
public:
    AllSlotsTaken() {
        while (held_ < security::AuthSlotCapacity() && security::AcquireAuthSlot(nullptr, 1s)) ++held_;
    }
    ~AllSlotsTaken() {
        for (int i = 0; i < held_; ++i) security::ReleaseAuthSlot();
    }
    AllSlotsTaken(const AllSlotsTaken&) = delete;
    AllSlotsTaken& operator=(const AllSlotsTaken&) = delete;

    bool all() const { return held_ == security::AuthSlotCapacity(); }

private:
    int held_ = 0;
};

// Collects what reaches the audit sink, for one test.
class AuditRecorder {
public:
    AuditRecorder() {
        SetAuditSink([this](const ActivityRecord& record) {
            std::lock_guard lock(mu_);
            records_.push_back(record);
            arrived_.notify_all();
        });
    }
    ~AuditRecorder() { SetAuditSink({}); }

    std::vector<ActivityRecord> changes() {
        std::lock_guard lock(mu_);
        std::vector<ActivityRecord> found;
        for (const auto& r : records_)
            if (r.Type == "admin_api") found.push_back(r);
        return found;
    }
    // Waits for the first change record, at most `limit`.
    std::optional<ActivityRecord> waitChange(base::Duration limit) {
        std::unique_lock lock(mu_);
        std::optional<ActivityRecord> found;
        arrived_.wait_for(lock, limit, [&] {
            for (const auto& r : records_)
                if (r.Type == "admin_api") found = r;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<ActivityRecord> records_;
};

TEST_F(APITest, AuthenticationAnswers) {
    auto api = start();
    const struct {
        const char* name;
        std::optional<std::string> authorization;
        int status;
        std::string body;
    } cases[] = {
        {"no credentials", std::nullopt, 401, "authentication required\n"},
        {"another scheme", "Bearer abc", 401, "authentication required\n"},
        {"not base64", "Basic !!!!", 401, "authentication required\n"},
        {"no colon", "Basic ZGFuYQ==", 401, "authentication required\n"},
        {"wrong password", basicAuth("dana", "wrong password"), 401, "invalid credentials\n"},
        {"unknown account", basicAuth("nobody", kPassword), 401, "invalid credentials\n"},
        {"name in other case", basicAuth("DANA", kPassword), 401, "invalid credentials\n"},
        {"right password", basicAuth("dana", kPassword), 200, ""},
        {"scheme in lower case", "basic " + basicAuth("dana", kPassword).substr(6), 200, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
        const auto response = httpRequest(api->port(), requestText("GET", "/api/stats", headers));
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(response.body, c.body) << c.name;
            EXPECT_EQ(response.header("WWW-Authenticate"), kChallenge) << c.name;
            EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        } else {
            EXPECT_FALSE(response.header("WWW-Authenticate")) << c.name;
        }
    }
    // Only the three wrong passwords count as failed logins.
    const auto failed = failedLogins();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed.back().User, "dana");
    EXPECT_EQ(failed.back().Protocol, "api");
    EXPECT_EQ(failed.back().IP, "127.0.0.1");
    EXPECT_EQ(failed.back().Status, "failed");
}

TEST_F(APITest, SecurityHeadersOnEveryAnswer) {
    auto api = start();
    const struct {
        const char* name;
        std::string target, user;
        int status;
    } cases[] = {
        {"served", "/api/stats", "dana", 200},
        {"unauthenticated", "/api/stats", "", 401},
        {"forbidden", "/api/accounts", "dana", 403},
        {"not found", "/api/nothing", "admin", 404},
    };
    for (const auto& c : cases) {
        const auto response = api->get(c.target, c.user);
        ASSERT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(response.header("X-Frame-Options"), "DENY") << c.name;
        EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer") << c.name;
        EXPECT_EQ(response.header("Cache-Control"), "no-store") << c.name;
        EXPECT_EQ(response.header("Content-Security-Policy"),
                  "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
            << c.name;
        // Strict-Transport-Security only over TLS with the administrator's own certificate.
        EXPECT_FALSE(response.header("Strict-Transport-Security")) << c.name;
    }
}

TEST_F(APITest, RouteRights) {
    auto api = start();
    const struct {
        std::string user, target;
        int status;
        std::string body;  // checked when not empty
    } cases[] = {
        {"alice", "/api/accounts", 403, "forbidden: requires 'accounts' permission\n"},
        {"alice", "/api/account/bob", 403, "forbidden: requires 'accounts' permission\n"},
        {"alice", "/api/account/bob/lock", 403, "forbidden: requires 'accounts' permission\n"},
        {"alice", "/api/%61ccount/bob", 403, "forbidden: requires 'accounts' permission\n"},
        {"alice", "/api/config", 403, "forbidden: requires 'config' permission\n"},
        {"alice", "/api/logs?service=ftp", 403, "forbidden: requires 'activity_log' permission\n"},
        {"alice", "/api/activity", 403, "forbidden: requires 'activity_log' permission\n"},
        {"alice", "/api/triggers", 403, "forbidden: requires 'triggers' permission\n"},
        {"alice", "/api/trigger/nightly", 403, "forbidden: requires 'triggers' permission\n"},
        {"alice", "/api/stats", 403, "forbidden: requires 'dashboard' permission\n"},
        {"alice", "/api/ws", 403, "forbidden: requires 'api' permission\n"},
        {"alice", "/api/nothing", 403, "forbidden\n"},
        {"alice", "/api/accounts/", 403, "forbidden\n"},  // exact entries match exactly
        {"dana", "/api/stats", 200, ""},
        {"dana", "/api/stats?verbose=1", 200, ""},
        {"dana", "/api/stats/", 403, "forbidden\n"},
        {"admin", "/api/stats", 200, ""},
        {"admin", "/api/nothing", 404, "not found\n"},
        {"carl", "/api/nothing", 404, "not found\n"},    // named in AdminUsers, in other case
        {"olga", "/api/nothing", 404, "not found\n"},    // member of the administrator group
        {"oscar", "/api/nothing", 403, "forbidden\n"},   // "Ops" is not "ops"
        {"oscar", "/api/stats", 403, "forbidden: requires 'dashboard' permission\n"},
    };
    for (const auto& c : cases) {
        const auto response = api->get(c.target, c.user);
        EXPECT_EQ(response.status, c.status) << c.user << " " << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(response.body, c.body) << c.user << " " << c.target;
        }
    }
}

TEST_F(APITest, CredentialCacheSparesPasswordChecksUntilThePasswordChanges) {
    std::atomic<int> checks{0};
    auto mgr = auth::NewUserManager(standardAccounts());
    RunningAPI api(standardConfig(), mgr, {WithPasswordCheck([&](std::string_view user, std::string_view password) {
                       ++checks;
                       return mgr->Authenticate(user, password);
                   })});

    EXPECT_EQ(api.get("/api/stats", "dana").status, 200);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(api.get("/api/stats", "dana").status, 200);
    EXPECT_EQ(checks, 1) << "the second request with the same credentials was checked again";
    EXPECT_EQ(api.get("/api/stats", "dana", "wrong password").status, 401);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(api.get("/api/stats", "walt").status, 403);  // authenticated, but without the right
    EXPECT_EQ(checks, 3);

    // A changed password takes effect at once, although the entry has not expired.
    ASSERT_FALSE(mgr->SetPassword("dana", "a new password"));
    const auto old = api.get("/api/stats", "dana");
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, "invalid credentials\n");
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(api.get("/api/stats", "dana", "a new password").status, 200);
    EXPECT_EQ(api.get("/api/stats", "dana", "a new password").status, 200);
    EXPECT_EQ(checks, 5);

    // So does a lock.
    ASSERT_FALSE(mgr->SetLocked("dana", true));
    EXPECT_EQ(api.get("/api/stats", "dana", "a new password").status, 401);
    EXPECT_EQ(checks, 6);
}

TEST_F(APITest, BlockedNamesGet429EvenWithTheRightPassword) {
    auto protector = security::NewBruteForceProtector(2, 5);
    auto api = start({WithBruteForceProtector(protector)});
    EXPECT_EQ(api->get("/api/stats", "dana", "wrong 1").status, 401);
    EXPECT_EQ(api->get("/api/stats", "dana", "wrong 2").status, 401);
    const auto blocked = api->get("/api/stats", "dana");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body, "too many failed attempts, try again later\n");
    EXPECT_EQ(failedLogins().size(), 3u);
    // Another name from the same address is not blocked yet.
    EXPECT_EQ(api->get("/api/stats", "admin").status, 200);
}

TEST_F(APITest, PublicModeServesLoopbackHostsOnly) {
    auto cfg = standardConfig();
    cfg->APIPublic = true;
    auto api = start({}, cfg);
    RecordBlockedIP("10.9.9.9", base::now() + 1h);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"localhost:8080", 200}, {"LocalHost", 200}, {"127.0.0.1", 200},        {"127.3.2.1:99", 200},
        {"[::1]:8080", 200},     {"[::1]", 200},     {"192.168.1.10", 421},     {"192.168.1.10:8080", 421},
        {"example.com", 421},    {"", 421},          {"localhost.example", 421},
    };
    for (const auto& c : cases) {
        const auto response = httpRequest(api->port(), requestText("GET", "/api/stats", {{"Host", c.host}}));
        EXPECT_EQ(response.status, c.status) << c.host;
        if (c.status == 421) {
            EXPECT_EQ(response.body, "unexpected Host\n") << c.host;
        }
        // Served as an administrator: blocks are shown.
        if (c.status == 200) {
            EXPECT_NE(response.body.find("10.9.9.9"), std::string::npos) << c.host;
        }
    }

    // Changes are logged with the caller as "anonymous".
    AuditRecorder audit;
    base::CapturedLog log;
    const auto changed = httpRequest(api->port(), requestText("POST", "/api/stats", {{"Host", "localhost"}}));
    EXPECT_EQ(changed.status, 405);
    EXPECT_TRUE(log.contains("[AUDIT] anonymous POST \"/api/stats\" from 127.0.0.1: 405"));
    const auto records = audit.changes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].User, "anonymous");
}

TEST_F(APITest, CrossOriginChangesAreRefused) {
    auto api = start();
    const struct {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site is another origin", "DELETE", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"same-origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, 401},
        {"typed by the user", "PUT", {{"Sec-Fetch-Site", "none"}}, 401},
        {"site relation wins over origin",
         "POST",
         {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
         401},
        {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", "POST", {{"Origin", "null"}}, 403},
        {"own origin", "POST", {{"Origin", "http://127.0.0.1"}}, 401},
        {"own origin in capitals", "POST", {{"Origin", "http://LOCALHOST:80"}, {"Host", "localhost:80"}}, 401},
        {"neither header", "POST", {}, 401},
        {"reads pass", "GET", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 401},
    };
    for (const auto& c : cases) {
        const auto response = httpRequest(api->port(), requestText(c.method, "/api/stats", c.headers));
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(response.body, "cross-origin request rejected\n") << c.name;
        }
    }
}

TEST_F(APITest, RefusedAddressesGet403) {
    auto api = start();
    security::SetIPBlacklist(*security::MakeIPNets({"127.0.0.0/8"}));
    base::CapturedLog log;
    // Refusals are logged once a minute per address: this is the program's only one.
    const auto refused = api->get("/api/stats", "admin");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "forbidden\n");
    EXPECT_TRUE(log.contains("[WARN] API connection from 127.0.0.1 refused: this address is not allowed"));

    security::SetIPBlacklist({});
    security::SetIPWhitelist(*security::MakeIPNets({"10.0.0.0/8"}));
    EXPECT_EQ(api->get("/api/stats", "admin").status, 403);
    security::SetIPWhitelist(*security::MakeIPNets({"127.0.0.1"}));
    EXPECT_EQ(api->get("/api/stats", "admin").status, 200);
}

TEST_F(APITest, ChangesAreAudited) {
    auto api = start();
    AuditRecorder audit;
    base::CapturedLog log;
    const auto authorization = std::make_pair(std::string("Authorization"), basicAuth("admin", kPassword));
    EXPECT_EQ(httpRequest(api->port(), requestText("GET", "/api/stats", {authorization})).status, 200);
    EXPECT_EQ(httpRequest(api->port(), requestText("POST", "/api/stats?x=1", {authorization})).status, 405);
    EXPECT_EQ(httpRequest(api->port(), requestText("DELETE", "/api/nothing", {authorization})).status, 404);
    EXPECT_EQ(httpRequest(api->port(), requestText("POST", "/api/stats")).status, 401);
    const auto dana = std::make_pair(std::string("Authorization"), basicAuth("dana", kPassword));
    EXPECT_EQ(httpRequest(api->port(), requestText("POST", "/api/stats", {dana})).status, 405);
    EXPECT_EQ(httpRequest(api->port(), requestText("PUT", "/api/accounts", {dana})).status, 403);

    const auto records = audit.changes();
    ASSERT_EQ(records.size(), 5u);  // reads are not recorded
    const struct {
        std::string user, path, status, error;
    } want[] = {
        {"admin", "POST /api/stats", "failed", "405 Method Not Allowed"},
        {"admin", "DELETE /api/nothing", "failed", "404 Not Found"},
        {"", "POST /api/stats", "failed", "401 Unauthorized"},
        {"dana", "POST /api/stats", "failed", "405 Method Not Allowed"},
        {"dana", "PUT /api/accounts", "failed", "403 Forbidden"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].User, want[i].user) << i;
        EXPECT_EQ(records[i].Path, want[i].path) << i;
        EXPECT_EQ(records[i].Status, want[i].status) << i;
        EXPECT_EQ(records[i].Error, want[i].error) << i;
        EXPECT_EQ(records[i].Protocol, "api") << i;
        EXPECT_EQ(records[i].IP, "127.0.0.1") << i;
    }
    // Audit records go to the audit sink only.
    EXPECT_TRUE(GetActivityLog("", "admin_api", 100).empty());
    EXPECT_TRUE(log.contains("[AUDIT] admin POST \"/api/stats\" from 127.0.0.1: 405"));
    EXPECT_TRUE(log.contains("[AUDIT] admin DELETE \"/api/nothing\" from 127.0.0.1: 404"));
    EXPECT_TRUE(log.contains("[AUDIT] dana POST \"/api/stats\" from 127.0.0.1: 405"));
    // A request refused by authorisation never reached the routes: no log line.
    EXPECT_FALSE(log.contains("[AUDIT] dana PUT"));
}

TEST_F(APITest, AClientThatLeavesWhileWaitingForASlotGetsNoAnswer) {
    auto api = start();
    AuditRecorder audit;
    std::optional<ActivityRecord> record;
    {
        AllSlotsTaken busy;
        ASSERT_TRUE(busy.all());
        {
            testsupport::HttpConnection client(api->port());
            ASSERT_TRUE(
                client.send(requestText("POST", "/api/stats", {{"Authorization", basicAuth("admin", kPassword)}})));
        }
        record = audit.waitChange(30s);
    }
    ASSERT_TRUE(record) << "the request still waits for a slot after its client left";
    EXPECT_EQ(record->Status, "failed");
    EXPECT_EQ(record->User, "");
    // Nothing was checked or counted.
    EXPECT_TRUE(failedLogins().empty());
    EXPECT_EQ(api->get("/api/stats", "admin").status, 200);
}

TEST_F(APITest, RememberedCallersNeedNoPasswordCheckSlot) {
    auto api = start();
    ASSERT_EQ(api->get("/api/stats", "admin").status, 200);
    testsupport::HttpResponse read, change;
    {
        AllSlotsTaken busy;
        ASSERT_TRUE(busy.all());
        read = api->get("/api/stats", "admin");
        // A route that runs on a handler thread.
        const auto authorization = std::make_pair(std::string("Authorization"), basicAuth("admin", kPassword));
        change = httpRequest(api->port(), requestText("POST", "/api/session/none", {authorization}));
    }
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(change.status, 400);
    EXPECT_EQ(change.body, "session none not found or not closable\n");
}

// On an I/O thread the chain answers what it can from memory and defers,
// having changed nothing, what would wait: a password check, or a route
// that may block. Run again elsewhere, a deferred request is served and
// audited once.
TEST_F(APITest, OnAnIOThreadTheChainDefersWhatWouldWait) {
    std::atomic<int> checks{0};
    auto mgr = auth::NewUserManager(standardAccounts());
    const Handler chain = NewHandler(standardConfig(), mgr,
                                     {WithPasswordCheck([&](std::string_view user, std::string_view password) {
                                         ++checks;
                                         return mgr->Authenticate(user, password);
                                     })});
    AuditRecorder audit;
    base::CapturedLog log;
    const auto run = [&](http::verb method, const std::string& target, bool onIOThread) {
        Request request;
        request.message = http::request<http::string_body>{method, target, 11};
        request.message.set(http::field::authorization, basicAuth("admin", kPassword));
        request.remoteAddr = "127.0.0.1:40000";
        request.ctx = base::Context::withCancel(base::Context::background());
        request.onIOThread = onIOThread;
        Reply reply;
        chain(request, reply);
        return reply;
    };

    // Not remembered yet: deferred before the password check.
    EXPECT_TRUE(run(http::verb::get, "/api/stats", true).deferred);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(run(http::verb::get, "/api/stats", false).message.result_int(), 200);
    EXPECT_EQ(checks, 1);

    const struct {
        const char* name;
        http::verb method;
        std::string target;
        bool deferred;
        unsigned status;
    } cases[] = {
        {"statistics", http::verb::get, "/api/stats", false, 200},
        {"sessions", http::verb::get, "/api/sessions", false, 200},
        {"activity", http::verb::get, "/api/activity?limit=5", false, 200},
        {"a method a read route refuses", http::verb::post, "/api/stats", false, 405},
        {"an unknown path", http::verb::delete_, "/api/nothing", false, 404},
        {"ending a session", http::verb::post, "/api/session/none", true, 400},
        {"the event stream", http::verb::get, "/api/ws", true, 426},
    };
    for (const auto& c : cases) {
        const std::size_t audited = audit.changes().size();
        const bool change = c.method != http::verb::get;
        Reply reply = run(c.method, c.target, true);
        EXPECT_EQ(reply.deferred, c.deferred) << c.name;
        if (reply.deferred) {
            EXPECT_EQ(audit.changes().size(), audited) << c.name;
            reply = run(c.method, c.target, false);
            EXPECT_FALSE(reply.deferred) << c.name;
        }
        EXPECT_EQ(reply.message.result_int(), c.status) << c.name;
        EXPECT_EQ(audit.changes().size(), audited + (change ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(checks, 1);
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("[AUDIT] admin POST \"/api/session/none\"") !=
                                                              std::string::npos; }),
              1);
}

}  // namespace
}  // namespace tessaline::api::testing
