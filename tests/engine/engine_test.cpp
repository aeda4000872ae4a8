// The engine's life cycle with stand-in protocol services: construction
// checks, the one-engine-per-process rule, preparation failures, failures at
// run time and stopping with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "auth/password.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

using namespace tessaline;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::freePort;
using testsupport::TempDir;

// A stand-in protocol service that records what happened to it.
struct FakeService {
    std::string name;
    std::atomic<bool> prepared{false}, closed{false}, served{false}, sawStop{false};
    base::Error prepareError;
    base::Error serveError;     // returned at once when set
    base::Signal* holdUntil = nullptr;  // keeps serving past the stop until fired

    server::PrepareFunc preparer() {
        return [this](const std::shared_ptr<config::Config>&, const std::shared_ptr<auth::UserManager>&,
                      const std::shared_ptr<security::BruteForceProtector>&,
                      const server::Features&) -> base::Result<server::Service> {
            prepared = true;
            if (prepareError) return base::fail(prepareError);
            server::Service s;
            s.Name = name;
            s.Addr = "127.0.0.1:0";
            s.serve = [this](const base::ContextPtr& ctx) -> base::Error {
                served = true;
                if (serveError) return serveError;
                ctx->wait();
                sawStop = true;
                if (holdUntil) holdUntil->wait();
                return {};
            };
            s.closeFn = [this] { closed = true; };
            return s;
        };
    }
};

std::shared_ptr<config::Config> configIn(const TempDir& dir) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Root = dir.str();
    cfg->PortFTP = 2121;
    return cfg;
}

std::shared_ptr<engine::Engine> mustNew(std::shared_ptr<config::Config> cfg, engine::Preparers p) {
    auto e = engine::Engine::New(std::move(cfg), std::move(p));
    EXPECT_TRUE(e) << e.error().message();
    return *e;
}

base::ContextPtr background() { return base::Context::background(); }


// Routes the log here for its life and lets a test wait for a line.
class LogLines {
public:
    LogLines() : previous_(base::logger().outputs()) { base::logger().setOutputs({sink_}); }
    ~LogLines() { base::logger().setOutputs(previous_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // True once a line containing `fragment` was logged, within `limit`.
    bool waitFor(const std::string& fragment, base::Duration limit) { return sink_->waitFor(fragment, limit); }

private:
    class Sink final : public base::LogOutput {
    public:
        void write(std::string_view line) override {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
            arrived_.notify_all();
        }
        bool waitFor(const std::string& fragment, base::Duration limit) {
            std::unique_lock lock(mu_);
            return arrived_.wait_for(lock, limit, [&] {
                for (const auto& line : lines_)
                    if (line.find(fragment) != std::string::npos) return true;
                return false;
            });
        }

    private:
        std::mutex mu_;
        std::condition_variable arrived_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::vector<std::shared_ptr<base::LogOutput>> previous_;
};

}  // namespace

TEST(Engine, ConstructionChecks) {
    TempDir dir;
    const struct {
        int64_t ftp, ftps, sftp, api;
        std::vector<std::string> whitelist, blacklist;
        std::string want;
    } cases[] = {
        {0, 0, 0, 8080, {}, {}, "no server ports configured"},
        {2222, 0, 2222, 0, {}, {}, "FTP and SFTP are both set to port 2222; each server needs its own port"},
        {2121, 2990, 0, 2990, {}, {}, "FTPS and admin API are both set to port 2990; each server needs its own port"},
        {2121, 2121, 2121, 0, {}, {}, "FTP and FTPS are both set to port 2121; each server needs its own port"},
        {2121, 0, 0, 0, {"10.0.0.0/33"}, {}, "invalid IP whitelist: invalid IP/CIDR \"10.0.0.0/33\""},
        {2121, 0, 0, 0, {}, {"nonsense"}, "invalid IP blacklist: invalid IP/CIDR \"nonsense\""},
    };
    for (const auto& c : cases) {
        auto cfg = configIn(dir);
        cfg->PortFTP = c.ftp;
        cfg->PortFTPS = c.ftps;
        cfg->PortSFTP = c.sftp;
        cfg->APIPort = c.api;
        cfg->IPWhitelist = c.whitelist;
        cfg->IPBlacklist = c.blacklist;
        auto e = engine::Engine::New(cfg);
        ASSERT_FALSE(e) << c.want;
        EXPECT_EQ(e.error().message().substr(0, c.want.size()), c.want);
    }

    // A relative root is made absolute in the shared configuration.
    auto cfg = configIn(dir);
    cfg->Root = "shared/./files/";
    ASSERT_TRUE(engine::Engine::New(cfg));
    EXPECT_EQ(cfg->Root, (fs::current_path() / "shared/files").string());
}

TEST(Engine, OneEngineAtATimeAndEachStartsOnce) {
    TempDir dir;
    FakeService ftpA{"FTP"}, ftpB{"FTP"};
    auto a = mustNew(configIn(dir), {.FTP = ftpA.preparer()});
    auto b = mustNew(configIn(dir), {.FTP = ftpB.preparer()});

    ASSERT_FALSE(a->Start(background()));
    EXPECT_TRUE(a->Running());
    EXPECT_TRUE(engine::Engine::AnyRunning());
    EXPECT_EQ(b->Start(background()).message(), "a server is already running in this process");
    EXPECT_FALSE(ftpB.prepared);
    EXPECT_EQ(a->Start(background()).message(), "engine already started; create a new one with New");

    ASSERT_FALSE(a->Stop(background()));
    EXPECT_TRUE(a->Done().fired());
    EXPECT_TRUE(ftpA.sawStop);
    EXPECT_FALSE(a->Running());
    EXPECT_FALSE(a->Err());
    EXPECT_FALSE(engine::Engine::AnyRunning());
    EXPECT_EQ(a->Start(background()).message(), "engine already started; create a new one with New");

    ASSERT_FALSE(b->Start(background()));
    ASSERT_FALSE(b->Stop(background()));
}

TEST(Engine, FailedPreparationClosesEarlierServicesAndClearsTheFlag) {
    TempDir dir;
    FakeService ftp{"FTP"}, ftps{"FTPS"}, sftp{"SFTP"};
    ftps.prepareError = base::Error("listen tcp 0.0.0.0:2990: bind: address already in use");
    auto cfg = configIn(dir);
    cfg->PortFTPS = 2990;
    cfg->PortSFTP = 2222;
    auto e = mustNew(cfg, {.FTP = ftp.preparer(), .FTPS = ftps.preparer(), .SFTP = sftp.preparer()});

    base::Error err = e->Start(background());
    EXPECT_EQ(err.message(), "listen tcp 0.0.0.0:2990: bind: address already in use");
    EXPECT_TRUE(ftp.closed);
    EXPECT_FALSE(ftp.served);
    EXPECT_FALSE(sftp.prepared);
    EXPECT_FALSE(engine::Engine::AnyRunning());
    EXPECT_FALSE(e->Running());
    // Nothing to stop; the completion signal of a failed start never fires.
    EXPECT_FALSE(e->Stop(background()));
    EXPECT_FALSE(e->Done().fired());

    // A protocol without a service in this program fails the same way.
    auto missing = mustNew(configIn(dir), {});
    EXPECT_EQ(missing->Start(background()).message(), "FTP service is not available");
    EXPECT_FALSE(engine::Engine::AnyRunning());
}

TEST(Engine, BusyAdminAPIPortFailsTheStart) {
    TempDir dir;
    auto busy = base::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(busy);
    FakeService ftp{"FTP"};
    auto cfg = configIn(dir);
    cfg->APIListen = "127.0.0.1";
    cfg->APIPort = busy->port;
    auto e = mustNew(cfg, {.FTP = ftp.preparer()});
    const std::string addr = "127.0.0.1:" + std::to_string(busy->port);
    EXPECT_EQ(e->Start(background()).message(),
              "admin API: listen on " + addr + ": listen tcp " + addr + ": bind: address already in use");
    EXPECT_FALSE(ftp.prepared);
    EXPECT_FALSE(engine::Engine::AnyRunning());
    ::close(busy->fd);
}

TEST(Engine, PublicAdminAPIBeyondLoopbackFailsTheStart) {
    TempDir dir;
    FakeService ftp{"FTP"};
    auto cfg = configIn(dir);
    cfg->APIListen = "0.0.0.0";
    cfg->APIPort = 8080;
    cfg->APIPublic = true;
    auto e = mustNew(cfg, {.FTP = ftp.preparer()});
    EXPECT_EQ(e->Start(background()).message(),
              "admin API: --api-public is only allowed when --api-listen is a loopback address (127.0.0.1, ::1 or "
              "localhost)");
    EXPECT_FALSE(ftp.prepared);
    EXPECT_FALSE(engine::Engine::AnyRunning());
}

TEST(Engine, AdminAPIAnswersWhileTheEngineRunsAndStopsWithIt) {
    TempDir dir;
    FakeService ftp{"FTP"};
    auto cfg = configIn(dir);
    cfg->APIListen = "127.0.0.1";
    cfg->APIPort = freePort();
    auth::Account dana;
    dana.User = "dana";
    dana.Pass = *auth::HashPassword("dana's password");
    dana.Home = (dir.path() / "dana").string();
    dana.ResourcePerm.Dashboard = true;
    cfg->Accounts = {dana};
    cfg->BFMaxTries = 1;
    cfg->BFBlockMin = 5;
    auto e = mustNew(cfg, {.FTP = ftp.preparer()});

    LogLines log;
    ASSERT_FALSE(e->Start(background()));
    const int port = static_cast<int>(cfg->APIPort);
    ASSERT_TRUE(log.waitFor(base::format("[INFO] API listening on http://127.0.0.1:%d", port), 30s));
    const auto get = [port](const std::string& password) {
        return testsupport::httpRequest(
            port, testsupport::requestText("GET", "/api/stats",
                                           {{"Authorization", testsupport::basicAuth("dana", password)}}));
    };
    EXPECT_EQ(get("dana's password").status, 200);
    // The engine's protector counts the API's wrong passwords (one is enough here).
    EXPECT_EQ(get("wrong").status, 401);
    EXPECT_EQ(get("dana's password").status, 429);

    ASSERT_FALSE(e->Stop(background()));
    EXPECT_FALSE(e->Err());
    EXPECT_TRUE(ftp.sawStop);
    EXPECT_FALSE(testsupport::HttpConnection(port).connected());
}

TEST(Engine, ServiceFailureStopsTheWholeRun) {
    TempDir dir;
    base::CapturedLog log;
    FakeService ftp{"FTP"}, sftp{"SFTP"};
    sftp.serveError = base::Error("accept tcp: too many open files");
    auto cfg = configIn(dir);
    cfg->PortSFTP = 2222;
    auto e = mustNew(cfg, {.FTP = ftp.preparer(), .SFTP = sftp.preparer()});
    ASSERT_FALSE(e->Start(background()));
    e->Done().wait();
    EXPECT_EQ(e->Err().message(), "accept tcp: too many open files");
    EXPECT_TRUE(ftp.sawStop);
    EXPECT_FALSE(engine::Engine::AnyRunning());
    EXPECT_TRUE(log.contains("[ERROR] accept tcp: too many open files"));
}

TEST(Engine, ParentContextEndingStopsTheEngine) {
    TempDir dir;
    FakeService ftp{"FTP"};
    auto e = mustNew(configIn(dir), {.FTP = ftp.preparer()});
    auto parent = base::Context::withCancel(background());
    ASSERT_FALSE(e->Start(parent));
    parent->cancel();
    e->Done().wait();
    EXPECT_FALSE(e->Err());
    EXPECT_FALSE(engine::Engine::AnyRunning());
}

TEST(Engine, StopWithAPassedDeadline) {
    TempDir dir;
    base::Signal release;
    FakeService ftp{"FTP"};
    ftp.holdUntil = &release;
    auto e = mustNew(configIn(dir), {.FTP = ftp.preparer()});
    ASSERT_FALSE(e->Start(background()));

    base::Error err = e->Stop(base::Context::withTimeout(background(), 20ms));
    EXPECT_EQ(err.message(), "servers did not stop in time: context deadline exceeded");
    EXPECT_TRUE(err.is(base::kDeadlineExceeded));
    EXPECT_TRUE(engine::Engine::AnyRunning());  // still stopping in the background

    release.fire();
    e->Done().wait();
    EXPECT_FALSE(engine::Engine::AnyRunning());
}

TEST(Engine, StartPreparesHomesAndSavesMigratedPasswords) {
    TempDir dir;
    base::CapturedLog log;
    FakeService ftp{"FTP"};
    auto cfg = configIn(dir);
    cfg->FileConfigPath = (dir.path() / "tessaline.json").string();
    auth::Account alice;
    alice.User = "alice";
    alice.Pass = "plain-secret";
    alice.Home = (dir.path() / "homes/alice").string();
    auth::Account bob;
    bob.User = "bob";
    bob.Pass = "";
    bob.Home = (dir.path() / "blocked/bob").string();
    cfg->Accounts = {alice, bob};
    // A file where a folder must go: bob's home cannot be created.
    ASSERT_FALSE(base::writeFileAtomic((dir.path() / "blocked").string(), "", 0600));

    auto e = mustNew(cfg, {.FTP = ftp.preparer()});
    ASSERT_FALSE(e->Start(background()));

    struct stat st {};
    ASSERT_EQ(::stat(alice.Home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_TRUE(log.contains("[ERROR] Cannot create user home " + bob.Home + ": "));
    EXPECT_TRUE(log.contains("[INFO] Migrated 1 plaintext password(s) to bcrypt"));

    auto stored = e->UserManager()->GetAccount("alice");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(auth::IsPasswordHash(stored->Pass));
    {
        auto read = cfg->ReadLock();
        EXPECT_TRUE(auth::IsPasswordHash(cfg->Accounts[0].Pass));
    }
    auto file = base::readFile(cfg->FileConfigPath);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("plain-secret"), std::string::npos);
    EXPECT_NE(file->find(stored->Pass), std::string::npos);
    ASSERT_FALSE(e->Stop(background()));
}

TEST(Engine, StartRemovesOnlyStaleUploadFiles) {
    TempDir dir;
    base::CapturedLog log;
    fs::create_directories(dir.path() / "alice");
    const fs::path stale = dir.path() / "alice/.tessaline-upload-0123456789abcdef";
    const fs::path fresh = dir.path() / "alice/.tessaline-upload-fedcba9876543210";
    ASSERT_FALSE(base::writeFileAtomic(stale.string(), "old", 0600));
    ASSERT_FALSE(base::writeFileAtomic(fresh.string(), "new", 0600));
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 25h);
    fs::last_write_time(fresh, fs::file_time_type::clock::now() - 23h);

    FakeService ftp{"FTP"};
    auto e = mustNew(configIn(dir), {.FTP = ftp.preparer()});
    ASSERT_FALSE(e->Start(background()));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(log.contains("[INFO] Cleaned 1 stale temporary upload file(s)"));
    ASSERT_FALSE(e->Stop(background()));
}
