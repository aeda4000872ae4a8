// An SFTP service running in-process on a loopback port chosen by the
// kernel, one account with a home in a scratch folder, a recorder of the
// activity records, and ways to run real clients against the service.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/activity.hpp"
#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "security/bruteforce.hpp"
#include "sessions/registry.hpp"
#include "server/sftp_service.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tessaline::server::testing {

namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::writeFile;

inline std::string randomBytes(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The test's environment with `extra` ("NAME=value") added or replacing.
inline std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> out(extra);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& v) {
            return v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=';
        });
        if (!replaced) out.emplace_back(entry);
    }
    return out;
}

struct ProcessResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs a program with arguments and extra environment variables, with
// standard input from /dev/null, and collects what it prints.
inline ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    std::vector<std::string> envStrings = mergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings(args);
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    ProcessResult result;
    if (rc != 0) {
        ::close(pipefd[0]);
        result.output = "cannot start " + args[0];
        return result;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A program that runs beside the test and talks to it line by line: the
// test writes to its standard input and reads its standard output.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> envStrings = mergedEnv(env);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings(args);
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Child() {
        if (toChild_ >= 0) ::close(toChild_);
        finish();
        if (fromChild_ >= 0) ::close(fromChild_);
    }

    // The next line the child prints (without its line break); empty when
    // it ends first. Everything read is also kept in output().
    std::string readLine() {
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            const ssize_t n = ::read(fromChild_, buf, sizeof buf);
            if (n <= 0) return std::exchange(pending_, std::string());
            pending_.append(buf, static_cast<size_t>(n));
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads lines until one equals `line`; false when the child ends first.
    bool expectLine(const std::string& line) {
        for (;;) {
            std::string got = readLine();
            if (got == line) return true;
            if (got.empty() && pending_.empty() && eof()) return false;
        }
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(toChild_, text.data(), text.size());
    }
    // Waits for the child to exit and returns its exit code (-1 otherwise),
    // collecting the rest of its output.
    int finish() {
        if (pid_ < 0) return status_;
        char buf[4096];
        for (ssize_t n; (n = ::read(fromChild_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    bool eof() {
        pollfd p{fromChild_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int status_ = -1;
    std::string pending_;
    std::string output_;
};

// Collects activity records (what the audit sink receives) and lets a test
// wait for one to arrive.
class ActivityLog {
public:
    ActivityLog() {
        // The sink holds the records itself: a connection may still be
        // reporting when the log goes away.
        api::SetAuditSink([shared = shared_](const api::ActivityRecord& r) {
            std::lock_guard lock(shared->mu);
            shared->records.push_back(r);
            shared->cv.notify_all();
        });
    }
    ~ActivityLog() { api::SetAuditSink({}); }

    // Waits (at most a generous minute, against hangs) for a record that
    // matches; true when one came.
    bool waitFor(const std::function<bool(const api::ActivityRecord&)>& match) {
        std::unique_lock lock(shared_->mu);
        return shared_->cv.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::any_of(shared_->records.begin(), shared_->records.end(), match);
        });
    }
    bool waitFor(std::string_view type, std::string_view status = api::kStatusSuccess) {
        return waitFor([&](const api::ActivityRecord& r) { return r.Type == type && r.Status == status; });
    }
    std::vector<api::ActivityRecord> records() const {
        std::lock_guard lock(shared_->mu);
        return shared_->records;
    }
    size_t count(std::string_view type) const {
        std::lock_guard lock(shared_->mu);
        return static_cast<size_t>(std::count_if(shared_->records.begin(), shared_->records.end(),
                                                 [&](const api::ActivityRecord& r) { return r.Type == type; }));
    }

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<api::ActivityRecord> records;
    };
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "correct horse";

// Short limits so that time-outs happen within a test.
inline SFTPTimings quickTimings() {
    SFTPTimings t;
    t.Handshake = std::chrono::seconds(20);
    t.AuthSlotWait = std::chrono::seconds(5);
    t.SubsystemWait = std::chrono::seconds(20);
    return t;
}

class SftpServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "tessaline-sftp-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        keyDir_ = new fs::path(pattern);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*keyDir_);
        delete keyDir_;
        keyDir_ = nullptr;
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-sftp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        root_ = base_ / "root";
        local_ = base_ / "local";
        fs::create_directories(root_ / kUser);
        fs::create_directories(local_);
        cfg_ = std::make_shared<config::Config>();
        cfg_->IP = "127.0.0.1";
        cfg_->PortSFTP = 0;
        cfg_->Root = root_.string();
        cfg_->SSHHostKey = (*keyDir_ / "ssh_host_rsa_key").string();
        auth::Account a;
        a.User = kUser;
        a.Pass = kPassword;
        a.Perm = {true, true, true, true};
        a.Home = (root_ / kUser).string();
        mgr_ = auth::NewUserManager({a});
    }
    void TearDown() override {
        stop();
        fs::remove_all(base_);
    }

    // Prepares and serves the service on a thread of its own.
    void start(SFTPTimings timings = quickTimings(), Features features = {}) {
        auto service = prepareSFTPWith(cfg_, mgr_, protector_, features, timings);
        ASSERT_TRUE(service) << service.error().message();
        service_ = *service;
        port_ = std::stoi(service_.Addr.substr(service_.Addr.rfind(':') + 1));
        ctx_ = base::Context::withCancel(base::Context::background());
        serving_ = std::thread([this] { serveErr_ = service_.Serve(ctx_); });
    }
    void stop() {
        if (!serving_.joinable()) return;
        ctx_->cancel();
        serving_.join();
        EXPECT_FALSE(serveErr_) << serveErr_.message();
    }

    fs::path home() const { return root_ / kUser; }
    std::string portText() const { return std::to_string(port_); }

    // OpenSSH's sftp in batch mode with the password given by sshpass.
    ProcessResult openSSHBatch(const std::string& commands, const std::string& password = kPassword) {
        const fs::path batch = base_ / "batch";
        writeFile(batch, commands);
        // sftp -b asks ssh for batch mode, which leaves out passwords; an
        // earlier -o wins.
        return run({"sshpass", "-e", "sftp", "-q", "-o", "BatchMode=no", "-b", batch.string(), "-P", portText(), "-o",
                    "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
                    "-o", "LogLevel=ERROR", std::string(kUser) + "@127.0.0.1"},
                   {"SSHPASS=" + password});
    }

    // A paramiko script: it finds the port, user and password in SFTP_PORT,
    // SFTP_USER and SFTP_PASSWORD, and the scratch folder in SFTP_LOCAL.
    ProcessResult paramiko(const std::string& script, const std::string& user = kUser,
                           const std::string& password = kPassword) {
        return run({"/usr/bin/python3", "-c", script},
                   {"SFTP_PORT=" + portText(), "SFTP_USER=" + user, "SFTP_PASSWORD=" + password,
                    "SFTP_LOCAL=" + local_.string()});
    }

    // A paramiko script run beside the test, for conversations.
    std::unique_ptr<Child> paramikoChild(const std::string& script, const std::string& user = kUser,
                                         const std::string& password = kPassword) {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", "-c", script},
            std::vector<std::string>{"SFTP_PORT=" + portText(), "SFTP_USER=" + user, "SFTP_PASSWORD=" + password,
                                     "SFTP_LOCAL=" + local_.string()});
    }

    static inline fs::path* keyDir_ = nullptr;
    fs::path base_;
    fs::path root_;
    fs::path local_;
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<auth::UserManager> mgr_;
    std::shared_ptr<security::BruteForceProtector> protector_;
    Service service_;
    int port_ = 0;
    base::ContextPtr ctx_;
    std::thread serving_;
    base::Error serveErr_;
};

// The preamble of paramiko scripts: `connect()` gives a signed-in transport.
inline constexpr char kParamikoPrelude[] = R"PY(
import os, sys, socket, paramiko
sys.stdout.reconfigure(line_buffering=True)
PORT = int(os.environ["SFTP_PORT"]); USER = os.environ["SFTP_USER"]; PASSWORD = os.environ["SFTP_PASSWORD"]
LOCAL = os.environ["SFTP_LOCAL"]
def connect(password=None):
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.connect(username=USER, password=PASSWORD if password is None else password)
    return t
def wait_go():
    sys.stdin.readline()
def attempt(what, call):
    try:
        call()
        print(what, "ok")
    except Exception as e:
        print(what, "error", e)
)PY";

}  // namespace tessaline::server::testing
