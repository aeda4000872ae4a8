#include "server/ftp_service.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "api/activity.hpp"
#include "api/stats.hpp"
#include "auth/password.hpp"
#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "ftpserver/harness.hpp"
#include "security/ipfilter.hpp"
#include "support/ports.hpp"
#include "sessions/registry.hpp"

namespace tessaline::server {
namespace {

using testsupport::freePort;

namespace fs = std::filesystem;
using ftpserver::testing::RawClient;
using ftpserver::testing::readFile;
using ftpserver::testing::TempDir;
using ftpserver::testing::writeFile;

struct CommandResult {
    int status = -1;
    std::string output;
};

// Plain FTP and explicit FTPS, for the tests that run over both.
struct Mode {
    const char* name;
    bool tls;
};
constexpr Mode kModes[] = {{"FTP", false}, {"FTPS", true}};

// Runs a shell command line, standard error folded into the output.
CommandResult runCommand(const std::string& line) {
    CommandResult r;
    FILE* p = ::popen((line + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}


std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Exercises a server with Python's own FTP client: upload, download,
// listing, folders and renames; prints "ok" when all went well.
constexpr const char* kPythonClient = R"PY(
import ftplib, io, ssl, sys
host, port, user, password, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
if mode == "tls":
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    f = ftplib.FTP_TLS(context=ctx, timeout=30)
else:
    f = ftplib.FTP(timeout=30)
f.connect(host, port)
f.login(user, password)
if mode == "tls":
    f.prot_p()
data = bytes(range(256)) * 4000
f.storbinary("STOR py.bin", io.BytesIO(data))
out = io.BytesIO()
f.retrbinary("RETR py.bin", out.write)
assert out.getvalue() == data, "download differs"
assert "py.bin" in f.nlst(), f.nlst()
f.mkd("pydir")
f.rename("py.bin", "pydir/moved.bin")
assert f.size("pydir/moved.bin") == len(data)
f.delete("pydir/moved.bin")
f.rmd("pydir")
f.quit()
print("ok")
)PY";

class FTPServiceTest : public ::testing::Test {
protected:
    // One prepared service served on a thread of its own.
    struct Running {
        Service svc;
        int port = 0;
        base::ContextPtr ctx = base::Context::withCancel(base::Context::background());
        std::thread thread;
        base::Error result;

        // Ends the run context and waits for serve to return.
        base::Error stop() {
            if (thread.joinable()) {
                ctx->cancel();
                thread.join();
            }
            return result;
        }
        ~Running() { (void)stop(); }
    };

    void SetUp() override {
        api::ResetStats();
        api::ResetActivityLog();
        security::SetIPBlacklist({});
        security::SetIPWhitelist({});
        root = dir.path / "root";
        fs::create_directory(root);
        cfg = std::make_shared<config::Config>();
        cfg->Root = root.string();
        cfg->IP = "127.0.0.1";
        cfg->LogEnabled = true;  // service lines go to the process log, captured here
        cfg->FTPSCert = (dir.path / "ftps.crt").string();
        cfg->FTPSKey = (dir.path / "ftps.key").string();
        resetAccounts();
    }

    // alice may use every protocol, bob FTPS only; both with "secret".
    void resetAccounts() {
        auto hash = auth::HashPassword("secret");
        ASSERT_TRUE(hash);
        auth::Account alice{.User = "alice", .Pass = *hash, .Perm = {true, true, true, true}, .Home = root.string()};
        auth::Account bob = alice;
        bob.User = "bob";
        bob.Protocols = {"ftps"};
        mgr = auth::NewUserManager({alice, bob});
    }

    std::unique_ptr<Running> start(const PrepareFunc& prepare, int64_t config::Config::*portField) {
        auto r = std::make_unique<Running>();
        r->port = freePort();
        (*cfg).*portField = r->port;
        auto svc = prepare(cfg, mgr, bfp, Features{});
        if (!svc) {
            ADD_FAILURE() << svc.error().message();
            return nullptr;
        }
        r->svc = *svc;
        Running* raw = r.get();
        r->thread = std::thread([raw] { raw->result = raw->svc.Serve(raw->ctx); });
        return r;
    }
    std::unique_ptr<Running> startFTP() { return start(PrepareFTP, &config::Config::PortFTP); }
    std::unique_ptr<Running> startFTPS() { return start(PrepareFTPS, &config::Config::PortFTPS); }
    std::unique_ptr<Running> start(const Mode& mode) { return mode.tls ? startFTPS() : startFTP(); }

    std::string url(const Running& r, const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(r.port) + "/" + path;
    }
    CommandResult curl(const std::string& args) {
        return runCommand("curl -sS --max-time 60 -u alice:secret " + args);
    }
    CommandResult python(const Running& r, const std::string& user, const std::string& mode) {
        const fs::path script = dir.path / "client.py";
        writeFile(script, kPythonClient);
        return runCommand("/usr/bin/python3 " + script.string() + " 127.0.0.1 " + std::to_string(r.port) + " " +
                          user + " secret " + mode);
    }

    // What the shared folder holds, by name.
    std::vector<std::string> rootNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
        return names;
    }

    base::CapturedLog captured;
    TempDir dir;
    fs::path root;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<auth::UserManager> mgr;
    std::shared_ptr<security::BruteForceProtector> bfp;
};

TEST_F(FTPServiceTest, CurlAndPythonOverPlainFTP) {
    auto r = startFTP();
    ASSERT_TRUE(r);

    RawClient raw("127.0.0.1", r->port);
    EXPECT_EQ(raw.reply().text, "Welcome to Tessaline FTP (insecure). Prefer FTPS/SFTP.");
    raw.send("QUIT");

    const std::string content = patterned(3 * 1024 * 1024 + 17);
    writeFile(dir.path / "up.bin", content);
    auto up = curl("--ftp-create-dirs -T " + (dir.path / "up.bin").string() + " " + url(*r, "in/up.bin"));
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(readFile(root / "in/up.bin"), content);

    auto down = curl("-o " + (dir.path / "down.bin").string() + " " + url(*r, "in/up.bin"));
    ASSERT_EQ(down.status, 0) << down.output;
    EXPECT_EQ(readFile(dir.path / "down.bin"), content);
    // A resumed download (REST, then RETR) sends the rest from the offset.
    const size_t resumeAt = 1024 * 1024 + 5;
    writeFile(dir.path / "resumed.bin", content.substr(0, resumeAt));
    auto resumed = curl("-C - -o " + (dir.path / "resumed.bin").string() + " " + url(*r, "in/up.bin"));
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    EXPECT_EQ(readFile(dir.path / "resumed.bin"), content);

    // The sign-in was bound to a session, and the file operations carry it.
    const auto activity = api::GetActivityLog("alice", "", 100);
    ASSERT_FALSE(activity.empty());
    for (const auto& rec : activity) {
        EXPECT_EQ(rec.Protocol, "ftp") << rec.Type;
        EXPECT_EQ(rec.IP, "127.0.0.1") << rec.Type;
        EXPECT_FALSE(rec.Session.empty()) << rec.Type;
    }

    auto list = curl(url(*r, "in/"));
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("tessaline tessaline"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(std::to_string(content.size()) + " "), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("up.bin"), std::string::npos) << list.output;

    auto py = python(*r, "alice", "plain");
    EXPECT_EQ(py.output, "ok\n");

    EXPECT_FALSE(r->stop());
    EXPECT_TRUE(captured.contains("[INFO] FTP listening on 127.0.0.1:" + std::to_string(r->port)));
    // The port is free again once serve has returned.
    auto again = base::listenTCP("127.0.0.1", r->port);
    ASSERT_TRUE(again) << again.error().message();
    ::close(again->fd);
}

// Port 0 lets the system choose: the service and its log line give the
// port it got, and clients reach it there.
TEST_F(FTPServiceTest, PortZeroReportsTheBoundPort) {
    const struct {
        const char* name;
        PrepareFunc prepare;
        int64_t config::Config::*port;
    } cases[] = {
        {"FTP", PrepareFTP, &config::Config::PortFTP},
        {"FTPS", PrepareFTPS, &config::Config::PortFTPS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (*cfg).*c.port = 0;
        auto svc = c.prepare(cfg, mgr, bfp, Features{});
        ASSERT_TRUE(svc) << svc.error().message();
        const std::string host = "127.0.0.1:";
        ASSERT_TRUE(svc->Addr.starts_with(host)) << svc->Addr;
        const int port = std::stoi(svc->Addr.substr(host.size()));
        EXPECT_GT(port, 0);

        Running r;
        r.svc = *svc;
        r.thread = std::thread([&r] { r.result = r.svc.Serve(r.ctx); });
        RawClient raw("127.0.0.1", port);
        EXPECT_EQ(raw.reply().code, 220);
        raw.send("QUIT");
        EXPECT_FALSE(r.stop());
        EXPECT_TRUE(captured.contains(base::format("[INFO] %s listening on %s", c.name, svc->Addr)));
    }
}

TEST_F(FTPServiceTest, FTPSRequiresExplicitTLS) {
    auto r = startFTPS();
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(cfg->FTPSCert)) << "a certificate is generated when none exists";

    RawClient raw("127.0.0.1", r->port);
    EXPECT_EQ(raw.reply().text, "Welcome to Tessaline FTPS (explicit TLS)");
    EXPECT_EQ(raw.command("USER alice").code, 534);

    const std::string content = patterned(700 * 1024);
    writeFile(dir.path / "up.bin", content);
    auto up = curl("--ssl-reqd -k -T " + (dir.path / "up.bin").string() + " " + url(*r, "tls.bin"));
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(readFile(root / "tls.bin"), content);
    auto down = curl("--ssl-reqd -k -o " + (dir.path / "down.bin").string() + " " + url(*r, "tls.bin"));
    ASSERT_EQ(down.status, 0) << down.output;
    EXPECT_EQ(readFile(dir.path / "down.bin"), content);
    auto list = curl("--ssl-reqd -k " + url(*r, ""));
    EXPECT_NE(list.output.find("tls.bin"), std::string::npos) << list.output;

    // bob may use FTPS only.
    EXPECT_EQ(python(*r, "bob", "tls").output, "ok\n");

    // The application protocol "ftp" is selected for a client that asks for it.
    const auto alpn = runCommand("echo QUIT | openssl s_client -connect 127.0.0.1:" + std::to_string(r->port) +
                                 " -starttls ftp -alpn ftp");
    EXPECT_NE(alpn.output.find("ALPN protocol: ftp"), std::string::npos) << alpn.output;

    // The server picks AES-128-GCM although the client lists AES-256-GCM first.
    const auto suite = runCommand("echo QUIT | openssl s_client -connect 127.0.0.1:" + std::to_string(r->port) +
                                  " -starttls ftp -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
    EXPECT_NE(suite.output.find("Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos) << suite.output;

    // TLS 1.1 is refused, even to a client that would take its weak ciphers.
    const auto old = runCommand("echo QUIT | openssl s_client -connect 127.0.0.1:" + std::to_string(r->port) +
                                " -starttls ftp -tls1_1 -cipher DEFAULT:@SECLEVEL=0");
    EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << old.output;

    EXPECT_FALSE(r->stop());
}

// A few files in nested folders, written under `local`; name → content.
std::map<std::string, std::string> writeSampleTree(const fs::path& local) {
    const std::map<std::string, std::string> tree = {
        {"top.txt", "top\n"}, {"a/one.bin", patterned(300 * 1024)}, {"a/b/two.bin", patterned(5000)}};
    for (const auto& [name, content] : tree) {
        fs::create_directories((local / name).parent_path());
        writeFile(local / name, content);
    }
    return tree;
}

TEST_F(FTPServiceTest, LftpMirrorsATreeUpAndDown) {
    const fs::path local = dir.path / "local";
    const auto tree = writeSampleTree(local);
    for (const auto& tc : kModes) {
        SCOPED_TRACE(tc.name);
        auto r = start(tc);
        ASSERT_TRUE(r);
        const std::string remote = std::string("mirror-") + tc.name;
        const fs::path back = dir.path / ("back-" + std::string(tc.name));
        const std::string settings = tc.tls ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                                              "set ssl:verify-certificate no; "
                                            : "set ftp:ssl-allow false; ";
        auto run = runCommand("lftp -c '" + settings + "set net:max-retries 1; set net:timeout 30; open -u alice,secret -p " +
                              std::to_string(r->port) + " 127.0.0.1; mirror -R " + local.string() + " " + remote +
                              "; mirror " + remote + " " + back.string() + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        for (const auto& [name, content] : tree) {
            EXPECT_EQ(readFile(root / remote / name), content) << name;
            EXPECT_EQ(readFile(back / name), content) << name;
        }
        EXPECT_FALSE(r->stop());
    }
}

// rclone's FTP backend, set up through its environment variables: a tree
// copied up, listed, copied back and checked by content.
TEST_F(FTPServiceTest, RcloneCopiesATreeUpAndDown) {
    if (runCommand("command -v rclone").status != 0) GTEST_SKIP() << "rclone is not installed";
    const fs::path local = dir.path / "local";
    const auto tree = writeSampleTree(local);
    auto obscured = runCommand("rclone obscure secret");
    ASSERT_EQ(obscured.status, 0) << obscured.output;
    const std::string password = std::string(base::trimSpace(obscured.output));
    // An empty configuration of its own: the remote comes from the environment.
    const fs::path config = dir.path / "rclone.conf";
    writeFile(config, "");

    for (const auto& tc : kModes) {
        SCOPED_TRACE(tc.name);
        auto r = start(tc);
        ASSERT_TRUE(r);
        std::string env = "RCLONE_CONFIG_TESS_TYPE=ftp RCLONE_CONFIG_TESS_HOST=127.0.0.1 RCLONE_CONFIG_TESS_PORT=" +
                          std::to_string(r->port) + " RCLONE_CONFIG_TESS_USER=alice RCLONE_CONFIG_TESS_PASS='" +
                          password + "' ";
        if (tc.tls) env += "RCLONE_CONFIG_TESS_EXPLICIT_TLS=true RCLONE_CONFIG_TESS_NO_CHECK_CERTIFICATE=true ";
        const std::string rclone = env + "rclone --config " + config.string() +
                                   " --contimeout 30s --timeout 60s --retries 1 --low-level-retries 1 ";
        const std::string remote = std::string("tess:rclone-") + tc.name;
        const fs::path back = dir.path / ("back-" + std::string(tc.name));

        auto up = runCommand(rclone + "copy " + local.string() + " " + remote);
        ASSERT_EQ(up.status, 0) << up.output;
        auto listed = runCommand(rclone + "lsf -R --files-only " + remote);
        ASSERT_EQ(listed.status, 0) << listed.output;
        std::set<std::string> names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) names.insert(line);
        EXPECT_EQ(names, (std::set<std::string>{"a/b/two.bin", "a/one.bin", "top.txt"})) << listed.output;
        auto down = runCommand(rclone + "copy " + remote + " " + back.string());
        ASSERT_EQ(down.status, 0) << down.output;
        // rclone compares the content itself, reading the files back.
        auto check = runCommand(rclone + "check --download " + local.string() + " " + remote);
        EXPECT_EQ(check.status, 0) << check.output;
        for (const auto& [name, content] : tree) {
            EXPECT_EQ(readFile(root / ("rclone-" + std::string(tc.name)) / name), content) << name;
            EXPECT_EQ(readFile(back / name), content) << name;
        }
        EXPECT_FALSE(r->stop());
    }
}

TEST_F(FTPServiceTest, UploadsKeepOrReplaceContentAsTheCommandSays) {
    cfg->MaxMB = 1;
    auto r = startFTP();
    ASSERT_TRUE(r);
    const std::string original = "original content\n";
    const fs::path src = dir.path / "src.bin";

    // STOR replaces from the start, also with shorter content.
    writeFile(root / "stor.txt", original);
    writeFile(src, "new");
    ASSERT_EQ(curl("-T " + src.string() + " " + url(*r, "stor.txt")).status, 0);
    EXPECT_EQ(readFile(root / "stor.txt"), "new");

    // APPE without REST appends; to a missing file it creates it.
    writeFile(root / "appe.txt", original);
    ASSERT_EQ(curl("--append -T " + src.string() + " " + url(*r, "appe.txt")).status, 0);
    EXPECT_EQ(readFile(root / "appe.txt"), original + "new");
    ASSERT_EQ(curl("--append -T " + src.string() + " " + url(*r, "fresh.txt")).status, 0);
    EXPECT_EQ(readFile(root / "fresh.txt"), "new");

    // One byte over the limit is refused and the file stays as it was;
    // exactly the limit passes.
    writeFile(root / "limit.bin", original);
    writeFile(src, patterned(1024 * 1024 + 1));
    EXPECT_NE(curl("-T " + src.string() + " " + url(*r, "limit.bin")).status, 0);
    EXPECT_EQ(readFile(root / "limit.bin"), original);
    writeFile(src, patterned(1024 * 1024));
    EXPECT_EQ(curl("-T " + src.string() + " " + url(*r, "limit.bin")).status, 0);
    EXPECT_EQ(readFile(root / "limit.bin"), patterned(1024 * 1024));
}

// Signs in (over TLS for FTPS), starts storing over keep.bin and sends its
// first 64 KiB; the data connection, not ok() on failure.
ftpserver::testing::ClientConn beginStoreOverKeep(RawClient& c, const Mode& mode = kModes[0]) {
    c.reply();
    if (mode.tls) {
        EXPECT_TRUE(c.startTLS());
    }
    c.login();
    ftpserver::testing::ClientConn data = c.openData();
    if (!data.ok()) return data;
    const int stor = c.command("STOR keep.bin").code;
    EXPECT_EQ(stor, 150);
    const bool sent = stor == 150 && data.sendAll(patterned(64 * 1024));
    EXPECT_TRUE(sent) << "the first part of the upload";
    if (!sent) data.close();
    return data;
}

TEST_F(FTPServiceTest, AbortedStoreLeavesTheOldFileWhole) {
    auto r = startFTP();
    ASSERT_TRUE(r);
    const std::string original = patterned(200 * 1024);
    writeFile(root / "keep.bin", original);

    RawClient c("127.0.0.1", r->port);
    auto data = beginStoreOverKeep(c);
    ASSERT_TRUE(data.ok());
    // A reset, not an orderly end: the upload broke off.
    linger reset{1, 0};
    ::setsockopt(data.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    data.drop();
    const auto reply = c.reply();
    EXPECT_NE(reply.code, 226) << reply.text;

    EXPECT_EQ(readFile(root / "keep.bin"), original);
    EXPECT_EQ(rootNames(), std::vector<std::string>{"keep.bin"}) << "no staging file is left behind";
}

// True when the peer closes `fd` within `limit`, reading away what comes.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

TEST_F(FTPServiceTest, KillingTheSessionOrStoppingEndsAnUploadInProgress) {
    for (const Mode& mode : kModes) {
        for (const bool stopSharing : {false, true}) {
            SCOPED_TRACE(std::string(mode.name) + (stopSharing ? ", sharing stopped" : ", session killed"));
            const std::string original = patterned(200 * 1024);
            writeFile(root / "keep.bin", original);
            auto r = start(mode);
            ASSERT_TRUE(r);
            RawClient c("127.0.0.1", r->port);
            auto data = beginStoreOverKeep(c, mode);
            ASSERT_TRUE(data.ok());

            std::thread stopping;
            if (stopSharing) {
                stopping = std::thread([&r] { (void)r->stop(); });
            } else {
                const auto open = sessions::List();
                ASSERT_EQ(open.size(), 1u);
                EXPECT_FALSE(sessions::Kill(open[0].ID));
            }
            // Well within the time a stop gives sessions to end by themselves.
            EXPECT_TRUE(closedWithin(data.fd, std::chrono::seconds(3))) << "the data connection stays open";
            if (stopping.joinable()) stopping.join();
            EXPECT_EQ(c.reply().code, 0) << "the control connection is closed";
            data.drop();
            (void)r->stop();

            EXPECT_EQ(readFile(root / "keep.bin"), original);
            EXPECT_EQ(rootNames(), std::vector<std::string>{"keep.bin"}) << "no staging file is left behind";
        }
    }
}

TEST_F(FTPServiceTest, AccountChangesCloseOpenSessionsAtTheirNextCommand) {
    const struct {
        const char* name;
        std::function<void(auth::UserManager&)> change;
    } cases[] = {
        {"locked", [](auth::UserManager& m) { ASSERT_FALSE(m.SetLocked("alice", true)); }},
        {"protocol removed",
         [](auth::UserManager& m) {
             auto a = *m.GetAccount("alice");
             a.Protocols = {"sftp"};
             ASSERT_FALSE(m.UpdateAccount(a));
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resetAccounts();
        fs::remove_all(root / "before");
        auto r = startFTP();
        ASSERT_TRUE(r);
        RawClient c("127.0.0.1", r->port);
        c.reply();
        c.login();
        EXPECT_EQ(c.command("MKD before").code, 257);
        tc.change(*mgr);
        EXPECT_EQ(c.command("MKD after").code, 0) << "the session is closed without a reply";
        EXPECT_TRUE(fs::exists(root / "before"));
        EXPECT_FALSE(fs::exists(root / "after"));
    }
}

TEST_F(FTPServiceTest, PasswordChecksAndBlocks) {
    bfp = std::make_shared<security::BruteForceProtector>(3, 5);
    auto r = startFTP();
    ASSERT_TRUE(r);
    RawClient c("127.0.0.1", r->port);
    c.reply();

    // bob may not use plain FTP: refused every time, never counted as a
    // wrong password.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.command("USER bob").code, 331);
        EXPECT_EQ(c.command("PASS secret").code, 530);
    }
    EXPECT_FALSE(bfp->IsBlocked("bob", "127.0.0.1").Blocked);
    EXPECT_TRUE(captured.contains("[WARN] FTP login refused: account \"bob\" may not use FTP"));

    // Three wrong passwords block the name from this address; then even the
    // right one is not checked.
    for (int i = 0; i < 3; ++i) {
        c.command("USER alice");
        const auto reply = c.command("PASS wrong");
        EXPECT_EQ(reply.code, 530);
        EXPECT_EQ(reply.text, "Incorrect password, not logged in");
    }
    c.command("USER alice");
    const auto blocked = c.command("PASS secret");
    EXPECT_EQ(blocked.code, 550);
    EXPECT_EQ(blocked.text, "Checking password error");

    // A blocked address is refused before any password check.
    RawClient other("127.0.0.1", r->port);
    other.reply();
    security::SetIPBlacklist(*security::MakeIPNets({"127.0.0.0/8"}));
    other.command("USER bob");
    EXPECT_EQ(other.command("PASS secret").code, 550);
    security::SetIPBlacklist({});
}

TEST_F(FTPServiceTest, PreparationFailuresAndWarnings) {
    // A port in use fails before anything is served.
    auto busy = base::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(busy);
    cfg->PortFTP = busy->port;
    auto svc = PrepareFTP(cfg, mgr, bfp, Features{});
    ASSERT_FALSE(svc);
    const std::string addr = "127.0.0.1:" + std::to_string(busy->port);
    EXPECT_EQ(svc.error().message(),
              "FTP: listen on " + addr + ": listen tcp " + addr + ": bind: address already in use");
    ::close(busy->fd);

    // Plain FTP beyond loopback is warned about.
    const struct {
        const char* ip;
        bool warned;
    } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ip);
        base::CapturedLog log;
        cfg->IP = tc.ip;
        cfg->PortFTP = freePort();
        auto ok = PrepareFTP(cfg, mgr, bfp, Features{});
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(log.contains("plain FTP is on \"" + std::string(tc.ip) + "\""), tc.warned);
        ok->Close();
    }

    // A certificate file without its key.
    writeFile(cfg->FTPSCert, "not a certificate");
    auto ftps = PrepareFTPS(cfg, mgr, bfp, Features{});
    ASSERT_FALSE(ftps);
    EXPECT_EQ(ftps.error().message().rfind("FTPS certificate: ", 0), 0u) << ftps.error().message();
}

TEST(FTPServiceSettings, PassivePortRanges) {
    const struct {
        std::string configured;
        std::string want;
        std::string logged;
    } cases[] = {
        {"", "50000-50100", "[INFO] FTP passive ports: 50000-50100 (default)"},
        {"  ", "50000-50100", "[INFO] FTP passive ports: 50000-50100 (default)"},
        {"50010-50011", "50010-50011", "[INFO] FTP passive ports: 50010-50011"},
        {"50010", "50010-50010", "[INFO] FTP passive ports: 50010-50010"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.configured);
        base::CapturedLog log;
        config::Config cfg;
        cfg.FTPPassive = tc.configured;
        auto got = passivePorts(cfg, base::logger(), "FTP");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, tc.want);
        EXPECT_EQ(log.messages(), std::vector<std::string>{tc.logged});
    }
    config::Config bad;
    bad.FTPPassive = "1000-2000";
    auto got = passivePorts(bad, base::logger(), "FTPS");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "FTPS: " + config::ParsePassivePorts("1000-2000").error().message());
}

TEST(FTPServiceSettings, PublicIP) {
    const struct {
        const char* address;
        const char* want;
    } cases[] = {
        {"", ""},
        {"0.0.0.0", ""},
        {"::", ""},
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},
        {"ftp.example.net", "ftp.example.net"},
    };
    for (const auto& tc : cases) EXPECT_EQ(publicIP(tc.address), tc.want) << tc.address;
}

}  // namespace
}  // namespace tessaline::server
