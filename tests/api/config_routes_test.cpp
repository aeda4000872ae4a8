// The settings resource over real HTTP: the public view, which changes are
// refused, and what a changed address list does to connected clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "events/stream.hpp"
#include "events/ws_fixture.hpp"
#include "resources_fixture.hpp"
#include "security/ipfilter.hpp"
#include "server/ftp_service.hpp"
#include "sessions/registry.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

namespace tessaline::api::testing {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Sets the process-wide filter directly, without going through the API. The parse result is
// dereferenced unchecked, so each entry must be a valid address or CIDR range.
void blockList(std::vector<std::string> entries) {
    security::SetIPBlacklist(*security::MakeIPNets(entries));
}

TEST_F(ResourcesTest, ConfigShowsThePublicView) {
    auto cfg = standardConfig();
    cfg->IP = "0.0.0.0";
    cfg->PortFTP = 2121;
    cfg->Root = "/srv/share";
    cfg->FTPPassive = "50000-50100";
    cfg->LogAutoSaveSFTP = "/var/log/sftp.log";
    // Public settings and secrets are set side by side, so one reply can show that the first kind
    // appears and the second does not.
    cfg->IPBlacklist = {"10.0.0.0/8", "192.0.2.7"};
    cfg->FileConfigPass = "sealing password";
    cfg->FTPSKey = "/etc/tessaline/ftps.key";
    cfg->Accounts = resourceAccounts();
    cfg->Triggers = {config::TriggerConfig{.Name = "hook", .Action = {.Type = "webhook", .Secret = "hmac key"}}};
    auto api = startAPI(cfg);

    const auto reply = call(*api, "GET", "/api/config", "cora");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    const auto view = base::Json::parse(reply.body);
    // The exact count makes an added or dropped key fail here, even one that no line below names.
    // The body is printed to show which key it was.
    EXPECT_EQ(view.size(), 27u) << reply.body;
    EXPECT_EQ(view["ip"], "0.0.0.0");
    EXPECT_EQ(view["portftp"], 2121);
    EXPECT_EQ(view["api-port"], api->port());
    EXPECT_EQ(view["apiport"], api->port());
    EXPECT_EQ(view["apilisten"], "127.0.0.1");
    // The view gives address lists as arrays, while a POST takes each one as a single
    // comma-separated string. A list that was never set still appears, as an empty array.
    EXPECT_EQ(view["ip-blacklist"], base::Json::array({"10.0.0.0/8", "192.0.2.7"}));
    EXPECT_EQ(view["ip-whitelist"], base::Json::array());
    EXPECT_EQ(view["admin-users"], base::Json::array({"CARL"}));
    EXPECT_EQ(view["log-auto-save-sftp"], "/var/log/sftp.log");
    // The raw body is searched instead of parsed keys, so a secret is found under any name and at
    // any depth, such as inside a trigger's action.
    for (const std::string& secret : {passwordHash(), std::string("sealing password"),
                                     std::string("/etc/tessaline/ftps.key"), std::string("hmac key")})
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;

    EXPECT_EQ(call(*api, "GET", "/api/config", "dana").body, "forbidden: requires 'config' permission\n");
    // The caller here is the administrator, so the refusal comes from the method and not from a
    // missing permission.
    for (const char* method : {"PUT", "DELETE"}) {
        const auto refused = call(*api, method, "/api/config", "admin", "{}");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.body, "method not allowed\n") << method;
    }
}

// Every check runs before anything is stored: a refused request leaves the
// configuration and the running filters as they were.
TEST_F(ResourcesTest, RefusedConfigChangesStoreNothing) {
    auto cfg = standardConfig();
    cfg->IPBlacklist = {"192.0.2.1"};
    cfg->LogAutoSaveFTP = "/var/log/ftp.log";
    // Puts the configured list into the running filter too, so that both copies start out equal
    // and each can be checked for change after every request.
    blockList(cfg->IPBlacklist);
    auto api = startAPI(cfg);

    const struct {
        const char* caller;
        const char* body;
        int status;
        const char* message;
    } cases[] = {
        {"admin", R"({"ip-blacklist": "203.0.113.9", "max-conns": 5})", 400,
         "unknown or read-only setting \"max-conns\""},
        {"admin", R"({"IP-Blacklist": "203.0.113.9"})", 400, "unknown or read-only setting \"IP-Blacklist\""},
        {"admin", R"({"ip-blacklist": "203.0.113.9", "root\n\"x": "/"})", 400,
         "unknown or read-only setting \"root\\n\\\"x\""},
        {"admin", R"({"ip-blacklist": ["203.0.113.9"]})", 400, "ip-blacklist must be a string"},
        {"admin", R"({"ip-whitelist": null})", 400, "ip-whitelist must be a string"},
        {"admin", R"({"ip-blacklist": "203.0.113.9, 10.0.0.0/33"})", 400,
         "invalid IP/CIDR \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
        {"admin", R"({"ip-blacklist": "203.0.113.9", "log-auto-save-ftp": "logs/ftp.log"})", 400,
         "log-auto-save-ftp must be an absolute path"},
        {"admin", R"({"ip-blacklist": "203.0.113.9", "log-auto-save-ftps": 7})", 400,
         "log-auto-save-ftps must be a string"},
        // cora holds "config" but is no administrator.
        {"cora", R"({"ip-blacklist": "203.0.113.9", "log-auto-save-ftp": "/tmp/ftp.log"})", 403,
         "only administrators can change log file paths"},
        {"cora", R"({"ip-blacklist": "203.0.113.9", "log-auto-save-sftp": ""})", 403,
         "only administrators can change log file paths"},
        {"dana", R"({"ip-blacklist": "203.0.113.9"})", 403, "forbidden: requires 'config' permission"},
        {"admin", R"(["ip-blacklist", "203.0.113.9"])", 400, "invalid JSON body"},
        {"admin", R"({"ip-blacklist": )", 400, "invalid JSON body"},
    };
    // All cases share one server and one configuration, which works only because each must leave
    // both untouched. If one request gets through, the cases after it fail as well, so look at the
    // first failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.body);
        const auto reply = call(*api, "POST", "/api/config", c.caller, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, std::string(c.message) + "\n");
        EXPECT_EQ(cfg->IPBlacklist, std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(cfg->LogAutoSaveFTP, "/var/log/ftp.log");
        EXPECT_TRUE(security::IPAllowed("203.0.113.9"));
        EXPECT_FALSE(security::IPAllowed("192.0.2.1"));
    }
    EXPECT_EQ(changes, 0);
}

// Three successful requests run against one server, and each builds on the state left by the one
// before. Their order and the running count of changes therefore matter.
TEST_F(ResourcesTest, ConfigChangesTakeEffectAndAreSaved) {
    TempDir dir;
    auto cfg = standardConfig();
    cfg->FileConfigPath = dir.file("config.json");
    // Starts out non-empty so that the second request can show an empty string clearing it.
    cfg->LogAutoSaveFTPS = "/var/log/ftps.log";
    auto api = startAPI(cfg);

    // A non-administrator with "config" may change the address lists.
    auto reply = call(*api, "POST", "/api/config", "cora", R"({"ip-blacklist": " 203.0.113.9 , ,198.51.100.0/24"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, "{\"status\":\"ok\"}\n");
    // The input splits at its commas into three pieces. Blanks around them are trimmed and the
    // empty middle piece is dropped, which leaves two entries in their original order.
    EXPECT_EQ(cfg->IPBlacklist, (std::vector<std::string>{"203.0.113.9", "198.51.100.0/24"}));
    // This address is only covered by the /24 range, so the check proves network matching and not
    // just comparison with the listed text.
    EXPECT_FALSE(security::IPAllowed("198.51.100.20"));
    EXPECT_FALSE(security::IPAllowed("203.0.113.9"));
    EXPECT_TRUE(security::IPAllowed("192.0.2.1"));
    EXPECT_EQ(changes, 1);
    // The file holds the list as one comma-joined string without the blanks that were sent. It is
    // read right after the reply, so saving must be finished before the answer goes out.
    EXPECT_NE(readFile(dir.file("config.json")).find(R"("ip-blacklist": "203.0.113.9,198.51.100.0/24")"),
              std::string::npos);

    reply = call(*api, "POST", "/api/config", "admin",
                 R"({"log-auto-save-ftp": "/var/log/../tmp//ftp.log/", "log-auto-save-ftps": "",
                     "ip-whitelist": "127.0.0.0/8"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The path is normalised before it is stored: ".." removes "log", the double slash collapses
    // and the trailing slash goes, so "/var/log/../tmp//ftp.log/" becomes "/var/tmp/ftp.log".
    EXPECT_EQ(cfg->LogAutoSaveFTP, "/var/tmp/ftp.log");
    // An empty string is accepted although it is not an absolute path; it clears the setting.
    EXPECT_EQ(cfg->LogAutoSaveFTPS, "");
    EXPECT_FALSE(security::IPAllowed("192.0.2.1"));
    EXPECT_TRUE(security::IPAllowed("127.0.0.1"));
    // The block list was not part of the request and stays.
    EXPECT_EQ(cfg->IPBlacklist.size(), 2u);
    // The configuration and the running filter are separate copies, so the untouched block list is
    // checked in both.
    EXPECT_EQ(security::loadNets(/*whitelist=*/false)->size(), 2u);
    EXPECT_EQ(changes, 2);
    const auto view = base::Json::parse(call(*api, "GET", "/api/config", "cora").body);
    EXPECT_EQ(view["log-auto-save-ftp"], "/var/tmp/ftp.log");
    EXPECT_EQ(view["ip-whitelist"], base::Json::array({"127.0.0.0/8"}));

    // Empty lists apply no more.
    reply = call(*api, "POST", "/api/config", "cora", R"({"ip-whitelist": "", "ip-blacklist": " , "})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(cfg->IPWhitelist.empty());
    EXPECT_TRUE(cfg->IPBlacklist.empty());
    // The first address had been refused by the block list and the second by the allow list, so
    // the two lines cover both. An empty allow list means no restriction, not that everyone is
    // refused, and " , " counts as empty.
    EXPECT_TRUE(security::IPAllowed("203.0.113.9"));
    EXPECT_TRUE(security::IPAllowed("192.0.2.1"));
    EXPECT_EQ(changes, 3);
}

TEST_F(ResourcesTest, ConfigChangeThatCannotBeSavedStaysInEffect) {
    TempDir dir;
    auto cfg = standardConfig();
    // The parent folder does not exist in the scratch directory, which makes the save fail while
    // the change itself is valid.
    cfg->FileConfigPath = dir.file("missing-folder/config.json");
    auto api = startAPI(cfg);
    base::CapturedLog log;
    const auto reply = call(*api, "POST", "/api/config", "cora", R"({"ip-blacklist": "203.0.113.9"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "change applied but saving the config file failed\n");
    // A 500 here does not mean a rollback: the new list stays in the configuration and in the
    // running filter. Only the change counter stays at zero.
    EXPECT_EQ(cfg->IPBlacklist, std::vector<std::string>{"203.0.113.9"});
    EXPECT_FALSE(security::IPAllowed("203.0.113.9"));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(log.contains("[ERROR] Persist config: "));
}

// A plain FTP control connection from a chosen loopback address.
class FTPControl {
public:
    // Never throws on a failed bind or connect. The outcome is kept in connected_, and signIn then
    // returns 0.
    FTPControl(const std::string& from, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Receives give up after 20 seconds, so a silent server makes reply() return 0 instead of
        // hanging the test.
        timeval quiet{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bind has to come first, since connecting would otherwise choose the source address
        // itself.
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~FTPControl() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    FTPControl(const FTPControl&) = delete;
    FTPControl& operator=(const FTPControl&) = delete;

    // Reads the greeting and signs in; the last reply's code.
    int signIn(const std::string& user, const std::string& password) {
        // Stops with 0 at the first step that does not give the expected code: 220 for the
        // greeting, then 331 asking for the password. A successful sign-in returns 230.
        if (!connected_ || reply() != 220) return 0;
        if (command("USER " + user) != 331) return 0;
        return command("PASS " + password);
    }
    int command(const std::string& line) {
        const std::string text = line + "\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the test process. A partial send also counts as failure.
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return 0;
        return reply();
    }
    // The code of the next complete reply; 0 when the connection ends first.
    int reply() {
        // Takes one line per round and receives more only when pending_ holds no complete line.
        // Bytes after the line stay there for the next call, since one receive may bring several
        // replies.
        for (;;) {
            const size_t end = pending_.find("\r\n");
            if (end == std::string::npos) {
                char buf[1024];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return 0;
                pending_.append(buf, static_cast<size_t>(n));
                continue;
            }
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            // Only a line with a space after the code ends a reply. For "230-Welcome" followed by
            // "230 Done", the first is skipped and the second returns 230.
            if (line.size() >= 4 && line[3] == ' ') return std::stoi(line.substr(0, 3));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// A plain FTP service with one account, fred, served on a thread of its own.
class RunningFTP {
public:
    RunningFTP() {
        auto cfg = std::make_shared<config::Config>();
        cfg->Root = root_.str();
        cfg->IP = "127.0.0.1";
        cfg->PortFTP = testsupport::freePort();
        port_ = static_cast<int>(cfg->PortFTP);
        auth::Account fred = account("fred");
        fred.Perm = {true, true, true, true};
        fred.Home = root_.str();
        auto service = server::PrepareFTP(cfg, auth::NewUserManager({fred}), nullptr, {});
        if (!service) throw std::runtime_error(service.error().message());
        // The thread gets its own copy of the service, because the local one is gone when the
        // constructor returns. It also uses ctx_ through this, so the object must outlive the
        // thread.
        thread_ = std::thread([this, service = *service] { (void)service.Serve(ctx_); });
    }
    ~RunningFTP() {
        // Cancelling must come before the join, which would otherwise wait for a Serve that has no
        // reason to return. The members, the root folder among them, are destroyed only after
        // that.
        ctx_->cancel();
        thread_.join();
    }
    int port() const { return port_; }

private:
    TempDir root_;
    int port_ = 0;
    base::ContextPtr ctx_ = base::Context::withCancel(base::Context::background());
    std::thread thread_;
};

// Returns a copy, so the details remain usable after the session has ended. With several sessions
// from one address, the first listed is taken.
std::optional<sessions::SessionInfo> sessionFrom(const std::string& remote) {
    for (const auto& session : sessions::List())
        if (session.Remote == remote) return session;
    return std::nullopt;
}

// Clients connect from 127.0.0.2, which gets blocked, and from 127.0.0.1,
// which stays allowed (and is where the administrator calls from).
TEST_F(ResourcesTest, NewlyRefusedAddressesLoseSessionsAndEventStreams) {
    RunningFTP ftp;
    auto api = startAPI();
    FTPControl blockedFTP("127.0.0.2", ftp.port());
    FTPControl allowedFTP("127.0.0.1", ftp.port());
    ASSERT_EQ(blockedFTP.signIn("fred", kPassword), 230);
    ASSERT_EQ(allowedFTP.signIn("fred", kPassword), 230);
    const auto blockedSession = sessionFrom("127.0.0.2");
    // Looked up before the block, because the audit line checked later contains the session's ID
    // and the registry entry will be gone by then.
    ASSERT_TRUE(blockedSession);
    ASSERT_TRUE(sessionFrom("127.0.0.1"));

    using events::wstest::WSClient;
    WSClient blockedStream(static_cast<unsigned short>(api->port()));
    WSClient allowedStream(static_cast<unsigned short>(api->port()));
    const std::string walt = testsupport::basicAuth("walt", kPassword);
    ASSERT_EQ(blockedStream.connect({.authorization = walt, .localAddress = "127.0.0.2"}), 101u);
    ASSERT_EQ(allowedStream.connect({.authorization = walt, .localAddress = "127.0.0.1"}), 101u);

    base::CapturedLog log;
    testsupport::HttpResponse reply;
    // The stream's close handshake is answered here while the request runs.
    std::thread admin([&] {
        reply = call(*api, "POST", "/api/config", "admin", R"({"ip-blacklist": "127.0.0.2"})");
    });
    blockedStream.waitClosed();
    // The reply is written by the other thread, so it may be read only after this join.
    admin.join();
    EXPECT_EQ(reply.status, 200) << reply.body;

    EXPECT_EQ(blockedStream.closeReason().code, boost::beast::websocket::close_code::going_away);
    EXPECT_EQ(blockedStream.closeReason().reason, "access revoked");
    EXPECT_TRUE(log.contains("[AUDIT] disconnecting ftp session " + blockedSession->ID +
                             " (fred) from blocked IP 127.0.0.2"));
    EXPECT_EQ(blockedFTP.reply(), 0) << "the control connection is closed";
    // Checked once without waiting, so the session must have left the registry by the time the
    // request is answered and the connection closed.
    EXPECT_FALSE(sessionFrom("127.0.0.2"));

    // Clients from the allowed address carry on.
    EXPECT_TRUE(sessionFrom("127.0.0.1"));
    EXPECT_EQ(allowedFTP.command("NOOP"), 200);
    // Published after the block and under walt's own name, so its arrival shows that the remaining
    // stream still delivers events and is not merely open.
    events::Publish(events::Event{.Type = "upload", .User = "walt", .Path = "/after.txt", .Protocol = "ftp"});
    const auto message = allowedStream.next();
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("/after.txt"), std::string::npos) << *message;
    EXPECT_FALSE(allowedStream.closed());
}

}  // namespace
}  // namespace tessaline::api::testing
