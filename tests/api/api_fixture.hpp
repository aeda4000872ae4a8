// A running admin API on a loopback port the kernel picked, with a set of
// accounts that covers the rights the tests need.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/activity.hpp"
#include "api/server.hpp"
#include "api/stats.hpp"
#include "auth/password.hpp"
#include "base/listen.hpp"
#include "security/ipfilter.hpp"
#include "sessions/registry.hpp"
#include "support/http_client.hpp"

namespace tessaline::api::testing {

inline constexpr const char* kPassword = "correct horse";

// One bcrypt hash for every account, made once per test program.
inline const std::string& passwordHash() {
    static const std::string hash = *auth::HashPassword(kPassword);
    return hash;
}

inline auth::Account account(std::string name, auth::ResourcePerms rights = {}, std::vector<std::string> groups = {},
                             bool admin = false) {
    auth::Account a;
    a.User = std::move(name);
    a.Pass = passwordHash();
    a.ResourcePerm = rights;
    a.Groups = std::move(groups);
    a.Admin = admin;
    return a;
}

// admin: the account's own flag; carl: named in AdminUsers in other case;
// olga: in the administrator group "ops"; oscar: in "Ops", which is not
// it; alice: sessions; dana: dashboard; walt: the event stream.
inline std::vector<auth::Account> standardAccounts() {
    return {
        account("admin", {}, {}, true),
        account("carl"),
        account("olga", {}, {"ops"}),
        account("oscar", {}, {"Ops"}),
        account("alice", {.Sessions = true}),
        account("dana", {.Dashboard = true}),
        account("walt", {.API = true}),
    };
}

inline std::shared_ptr<config::Config> standardConfig() {
    auto cfg = std::make_shared<config::Config>();
    cfg->APIListen = "127.0.0.1";
    cfg->AdminUsers = {"CARL"};
    cfg->AdminGroups = {"ops"};
    return cfg;
}

// Sessions registered for one test, forgotten at its end; each counts how
// often its connection was closed.
class TestSessions {
public:
    TestSessions() = default;
    TestSessions(const TestSessions&) = delete;
    TestSessions& operator=(const TestSessions&) = delete;
    ~TestSessions() {
        for (const auto& id : ids_) sessions::Unregister(id);
    }
    std::string add(const std::string& user, std::atomic<int>* closed = nullptr, const std::string& protocol = "ftp") {
        ids_.push_back(sessions::Register(protocol, user, "192.0.2.7", [closed] {
            if (closed) ++*closed;
            return base::Error();
        }));
        return ids_.back();
    }

private:
    std::vector<std::string> ids_;
};

// The opening handshake of an event stream client, signed in as `user`.
inline std::string webSocketUpgrade(const std::string& user, const std::string& password = kPassword) {
    return testsupport::requestText("GET", "/api/ws",
                                    {{"Authorization", testsupport::basicAuth(user, password)},
                                     {"Upgrade", "websocket"},
                                     {"Connection", "Upgrade"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                     {"Sec-WebSocket-Version", "13"}});
}

// Runs Run on a thread of its own until stop() or destruction. The socket
// listens before Run starts, so clients may connect at once.
class RunningAPI {
public:
    RunningAPI(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr,
               std::vector<Option> options = {})
        : cfg_(std::move(cfg)), mgr_(std::move(mgr)) {
        auto listener = base::listenTCP("127.0.0.1", 0);
        if (!listener) throw std::runtime_error(listener.error().message());
        port_ = listener->port;
        cfg_->APIPort = port_;
        options.push_back(WithListener(*listener));
        thread_ = std::thread([this, options = std::move(options)] { result_ = api::Run(ctx_, cfg_, mgr_, options); });
    }
    ~RunningAPI() { (void)stop(); }
    RunningAPI(const RunningAPI&) = delete;
    RunningAPI& operator=(const RunningAPI&) = delete;

    int port() const { return port_; }
    config::Config& config() { return *cfg_; }
    auth::UserManager& users() { return *mgr_; }

    // Ends the run and returns what Run returned.
    base::Error stop() {
        ctx_->cancel();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

    testsupport::HttpResponse get(const std::string& target, const std::string& user = "",
                                  const std::string& password = kPassword, bool tls = false) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!user.empty()) headers.emplace_back("Authorization", testsupport::basicAuth(user, password));
        return testsupport::httpRequest(port_, testsupport::requestText("GET", target, headers), tls);
    }

private:
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<auth::UserManager> mgr_;
    base::ContextPtr ctx_ = base::Context::withCancel(base::Context::background());
    int port_ = 0;
    base::Error result_;
    std::thread thread_;
};

// Every test starts with empty statistics, activity log and address lists.
class APITest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStats();
        ResetActivityLog();
        security::SetIPWhitelist({});
        security::SetIPBlacklist({});
    }
    void TearDown() override {
        security::SetIPWhitelist({});
        security::SetIPBlacklist({});
    }

    std::unique_ptr<RunningAPI> start(std::vector<Option> options = {},
                                      std::shared_ptr<config::Config> cfg = standardConfig()) {
        return std::make_unique<RunningAPI>(std::move(cfg), auth::NewUserManager(standardAccounts()),
                                            std::move(options));
    }
};

}  // namespace tessaline::api::testing
