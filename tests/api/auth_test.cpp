// The pieces of the admin API's authentication on their own (loopback and
// administrator tests, the credential cache), the in-process handler, the
// start-up checks, and the choice between plain HTTP and TLS.
#include "api/auth.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "api_fixture.hpp"
#include "base/log.hpp"
#include "cert/certfiles.hpp"
#include "support/scratch.hpp"

namespace tessaline::api::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(Loopback, Names) {
    const struct {
        std::string text;
        bool loopback, asHost;
    } cases[] = {
        {"localhost", true, true},
        {"LOCALHOST", true, true},
        {"127.0.0.1", true, true},
        {"127.255.0.9", true, true},
        {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"localhost:8080", false, true},
        {"127.0.0.1:2121", false, true},
        {"[::1]:8080", false, true},
        {"[::1]", false, true},
        {"[localhost]", false, true},
        {"0.0.0.0", false, false},
        {"", false, false},
        {"128.0.0.1", false, false},
        {"::2", false, false},
        {"::1%lo", false, false},
        {"localhost.", false, false},
        {"example.com:80", false, false},
        {"192.168.1.10:8080", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLoopback(c.text), c.loopback) << c.text;
        EXPECT_EQ(loopbackHost(c.text), c.asHost) << c.text;
    }
}

TEST(IsAdmin, FlagNamesAndGroups) {
    config::Config cfg;
    cfg.AdminUsers = {"Root", "boss"};
    cfg.AdminGroups = {"ops"};
    const struct {
        auth::Account account;
        bool admin;
    } cases[] = {
        {account("flagged", {}, {}, true), true},
        {account("root"), true},
        {account("BOSS"), true},
        {account("bossy"), false},
        {account("member", {}, {"staff", "ops"}), true},
        {account("other", {}, {"Ops"}), false},
        {account("rights", {.Dashboard = true, .API = true, .Triggers = true, .Webhooks = true, .ActivityLog = true,
                            .Sessions = true, .Accounts = true, .Config = true}),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAdmin(cfg, c.account), c.admin) << c.account.User;
}

class InProcessTest : public APITest {
protected:
    std::shared_ptr<auth::UserManager> mgr = auth::NewUserManager(standardAccounts());

    Reply call(const std::string& name, http::verb method, const std::string& target, std::string body = "") {
        Handler handler = NewHandlerAs(standardConfig(), mgr, name);
        Request request;
        request.message = http::request<http::string_body>{method, target, 11};
        request.message.body() = std::move(body);
        Reply reply;
        handler(request, reply);
        return reply;
    }
};

TEST_F(InProcessTest, ServesAsTheNamedAccount) {
    ASSERT_FALSE(mgr->SetLocked("walt", true));
    const struct {
        std::string name, target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"dana", "/api/stats", 200, ""},
        {"admin", "/api/nothing", 404, "not found\n"},
        {"alice", "/api/stats", 403, "forbidden: requires 'dashboard' permission\n"},
        {"nobody", "/api/stats", 403, "forbidden: unknown or locked account\n"},
        {"walt", "/api/ws", 403, "forbidden: unknown or locked account\n"},
        {"DANA", "/api/stats", 403, "forbidden: unknown or locked account\n"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(c.name, http::verb::get, c.target);
        EXPECT_EQ(reply.message.result_int(), c.status) << c.name << " " << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.message.body(), c.body) << c.name;
        }
        // No security headers in the process.
        EXPECT_EQ(reply.message.find("X-Frame-Options"), reply.message.end());
    }
}

TEST_F(InProcessTest, ChangesAreAuditedWithoutALogLine) {
    std::vector<ActivityRecord> records;
    SetAuditSink([&](const ActivityRecord& r) { records.push_back(r); });
    base::CapturedLog log;
    EXPECT_EQ(call("dana", http::verb::post, "/api/stats").message.result_int(), 405u);
    const Reply large = call("dana", http::verb::post, "/api/stats", std::string(1048577, 'x'));
    EXPECT_EQ(large.message.result_int(), 413u);
    EXPECT_EQ(large.message.body(), "request body too large\n");
    SetAuditSink({});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].User, "dana");
    EXPECT_EQ(records[0].Path, "POST /api/stats");
    EXPECT_EQ(records[0].Error, "405 Method Not Allowed");
    EXPECT_EQ(records[1].Error, "413 Payload Too Large");
    EXPECT_FALSE(log.contains("[AUDIT]"));
}

TEST(StartUpChecks, ValidateConfig) {
    TempDir keys;
    testsupport::ScopedEnv keyDir("TESSALINE_KEY_DIR", keys.str());
    const std::string missing = keys.file("missing.pem");
    const struct {
        const char* name;
        std::string listen;
        int64_t port;
        bool publicMode, tls, insecure;
        std::string cert, key;
        std::string want;  // empty: valid
    } cases[] = {
        {"off", "0.0.0.0", 0, true, false, false, "only-cert.pem", "", ""},
        {"loopback", "127.0.0.1", 8080, false, false, false, "", "", ""},
        {"public on loopback", "localhost", 8080, true, false, false, "", "", ""},
        {"public on every interface", "0.0.0.0", 8080, true, false, false, "", "",
         "--api-public is only allowed when --api-listen is a loopback address (127.0.0.1, ::1 or localhost)"},
        {"public without address", "", 8080, true, false, false, "", "",
         "--api-public is only allowed when --api-listen is a loopback address (127.0.0.1, ::1 or localhost)"},
        {"certificate alone", "127.0.0.1", 8080, false, false, false, "cert.pem", "",
         "api-tls-cert and api-tls-key must be set together"},
        {"key alone", "0.0.0.0", 8080, false, true, false, "", "key.pem",
         "api-tls-cert and api-tls-key must be set together"},
        {"missing files", "0.0.0.0", 8080, false, false, false, missing, missing,
         "admin API TLS certificate: stat " + missing + ": file does not exist"},
        {"plain HTTP asked for", "0.0.0.0", 8080, false, false, true, "", "", ""},
        {"own certificate generated", "0.0.0.0", 8080, false, false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.APIListen = c.listen;
        cfg.APIPort = c.port;
        cfg.APIPublic = c.publicMode;
        cfg.APITLS = c.tls;
        cfg.APIInsecureHTTP = c.insecure;
        cfg.APITLSCert = c.cert;
        cfg.APITLSKey = c.key;
        EXPECT_EQ(ValidateConfig(cfg).message(), c.want) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(keys.file("ftps-cert.pem")));
}

TEST_F(APITest, RunRefusesWhatItCannotServe) {
    auto cfg = standardConfig();
    auto mgr = auth::NewUserManager({});
    const auto background = base::Context::background();
    // Off: returns at once.
    EXPECT_FALSE(api::Run(background, cfg, mgr));

    cfg->APIPort = 8080;
    cfg->APIListen = "192.0.2.1";
    cfg->APIPublic = true;
    EXPECT_EQ(api::Run(background, cfg, mgr).message(),
              "--api-public turns authentication off and may only listen on loopback");

    auto taken = base::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    cfg->APIListen = "127.0.0.1";
    cfg->APIPublic = false;
    cfg->APIPort = taken->port;
    EXPECT_EQ(api::Run(background, cfg, mgr).message(),
              base::format("listen tcp 127.0.0.1:%d: bind: address already in use", taken->port));
    ::close(taken->fd);
}

TEST_F(APITest, TLSBeyondLoopbackWithTheProgramsOwnCertificate) {
    TempDir keys;
    testsupport::ScopedEnv keyDir("TESSALINE_KEY_DIR", keys.str());
    auto cfg = standardConfig();
    cfg->APIListen = "0.0.0.0";  // served on a loopback socket of the test's choosing
    base::CapturedLog log;
    auto api = start({}, cfg);

    const auto response = api->get("/api/stats", "dana", kPassword, true);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.header("Strict-Transport-Security"));
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
    // Plain HTTP gets no answer.
    EXPECT_EQ(api->get("/api/stats", "dana").status, 0);
    EXPECT_TRUE(log.contains(
        "[INFO] Admin API uses a self-signed certificate; set --api-tls-cert/--api-tls-key to use your own."));
    EXPECT_TRUE(log.contains(base::format("[INFO] API listening on https://0.0.0.0:%d", api->port())));
}

struct CurlRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

CurlRun runCurl(const std::string& arguments) {
    CurlRun run;
    FILE* curl = ::popen(("curl --silent --show-error " + arguments + " 2>&1").c_str(), "r");
    if (curl == nullptr) return run;
    char buf[4096];
    while (const size_t n = std::fread(buf, 1, sizeof buf, curl)) run.output.append(buf, n);
    run.status = ::pclose(curl);
    return run;
}

// curl, a real client, checks what the administrator's own certificate brings.
TEST_F(APITest, TLSWithTheAdministratorsCertificateSendsHSTS) {
    TempDir dir;
    const auto files = cert::EnsureCertFiles(dir.file("api-cert.pem"), dir.file("api-key.pem"));
    ASSERT_TRUE(files) << files.error().message();
    auto cfg = standardConfig();
    cfg->APITLSCert = files->certPath;
    cfg->APITLSKey = files->keyPath;
    base::CapturedLog log;
    auto api = start({}, cfg);
    const std::string url = base::format("https://127.0.0.1:%d/api/stats", api->port());

    const CurlRun answer =
        runCurl(base::format("--insecure --dump-header - --output /dev/null --user dana:'%s' ", kPassword) + url);
    ASSERT_EQ(answer.status, 0) << answer.output;
    EXPECT_NE(answer.output.find("HTTP/1.1 200 OK"), std::string::npos) << answer.output;
    EXPECT_NE(answer.output.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << answer.output;
    EXPECT_FALSE(log.contains("self-signed"));

    // TLS 1.1 is refused, even to a client that would take its weak ciphers.
    const CurlRun old =
        runCurl("--insecure --output /dev/null --tlsv1.1 --tls-max 1.1 --ciphers DEFAULT:@SECLEVEL=0 " + url);
    EXPECT_NE(old.status, 0) << old.output;
}

}  // namespace
}  // namespace tessaline::api::testing
