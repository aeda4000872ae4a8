// OpenSSH's sftp client against the engine: the client starts this test
// program as its server over pipes ("sftp -D"), which then serves a temporary
// folder through the engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "folder_handler.hpp"
#include "sftp/stream.hpp"

extern char** environ;

namespace tessaline::sftp {
namespace {

constexpr const char* kServeRootVar = "TESSALINE_SFTP_SERVE_ROOT";

// Started by the client with the variable set, this program serves the
// folder on standard input and output instead of running tests.
[[maybe_unused]] const bool servedAsChild = [] {
    const char* root = std::getenv(kServeRootVar);
    if (root == nullptr) return false;
    ::signal(SIGPIPE, SIG_IGN);
    base::Error err = ServeStream(STDIN_FILENO, STDOUT_FILENO, std::make_shared<testing::FolderHandler>(root),
                                  std::make_shared<WorkerPool>(4));
    if (err) std::fprintf(stderr, "sftp test server: %s\n", err.message().c_str());
    std::fflush(stderr);
    ::_exit(err ? 1 : 0);
}();

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class OpenSshClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v sftp >/dev/null"), 0) << "OpenSSH's sftp client (openssh-client) is needed";
        std::string tmpl = (std::filesystem::temp_directory_path() / "sftp-client-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        served_ = base_ / "served";
        local_ = base_ / "local";
        std::filesystem::create_directories(served_);
        std::filesystem::create_directories(local_);
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // Runs the client with a batch of commands; returns its exit status and
    // fills `output` with what it printed.
    int runBatch(const std::string& commands, std::string& output) {
        std::ofstream(base_ / "batch") << commands;
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return -1;
        self[n] = '\0';
        std::string outPath = (base_ / "out.txt").string();
        std::string batchPath = (base_ / "batch").string();

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kServeRootVar) + "=" + served_.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {"sftp", "-q", "-b", batchPath, "-D", self};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid;
        int rc = posix_spawnp(&pid, "sftp", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        output = readAll(outPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path base_, served_, local_;
};

std::string randomContent(size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST_F(OpenSshClient, TransfersByteExactAndManagesFiles) {
    // Large enough that the client keeps many reads and writes in flight.
    const std::string content = randomContent(8 * 1024 * 1024 + 12345);
    std::ofstream(local_ / "big.bin", std::ios::binary) << content;
    std::string out;
    int rc = runBatch("mkdir up\n"
                      "put " + (local_ / "big.bin").string() + " up/big.bin\n"
                      "get up/big.bin " + (local_ / "back.bin").string() + "\n"
                      "ls -l up\n"
                      "rename up/big.bin up/moved.bin\n"
                      "ls up\n"
                      "-ln -s moved.bin up/link\n"
                      "rm up/moved.bin\n"
                      "rmdir up\n",
                      out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(readAll(local_ / "back.bin"), content);
    // The long listing shows the file with its size; the short one the new name.
    EXPECT_NE(out.find(std::to_string(content.size())), std::string::npos) << out;
    EXPECT_NE(out.find("big.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("moved.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("peration unsupported"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(served_));
}

TEST_F(OpenSshClient, ResumedTransfersContinueAtTheRightOffsets) {
    const std::string content = randomContent(3 * 1024 * 1024 + 7);
    std::ofstream(local_ / "whole.bin", std::ios::binary) << content;
    std::ofstream(served_ / "whole.bin", std::ios::binary) << content.substr(0, 1000000);
    std::ofstream(local_ / "part.bin", std::ios::binary) << content.substr(0, 2000000);
    std::ofstream(served_ / "src.bin", std::ios::binary) << content;
    std::string out;
    int rc = runBatch("reput " + (local_ / "whole.bin").string() + " whole.bin\n"
                      "reget src.bin " + (local_ / "part.bin").string() + "\n",
                      out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(readAll(served_ / "whole.bin"), content);
    EXPECT_EQ(readAll(local_ / "part.bin"), content);
}

TEST_F(OpenSshClient, ErrorsFromTheHandlerReachTheClient) {
    std::string out;
    int rc = runBatch("rm missing.txt\n", out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("No such file"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessaline::sftp
