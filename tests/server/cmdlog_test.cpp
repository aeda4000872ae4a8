#include "server/cmdlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"

namespace tessaline::server {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cmdlog-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string contents(const std::string& path) {
    auto text = base::readFile(path);
    return text ? *text : "<missing: " + text.error().message() + ">";
}

void writeFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(base::writeFileAtomic(path, bytes, 0640).ok());
}

TEST(FileLogger, LineFormats) {
    const std::string id = "0123456789abcdefghij";
    struct Case {
        std::string name;
        std::function<void(fileLogger&)> call;
        std::string line;
    } cases[] = {
        {"print", [&](fileLogger& l) { l.Print(id, "Connection Established"); }, id + "  Connection Established\n"},
        {"print error",
         [&](fileLogger& l) { l.Print(id, base::Error("use of closed network connection")); },
         id + "  use of closed network connection\n"},
        {"printf", [&](fileLogger& l) { l.Printf(id, "listening error: %v", 42); }, id + "  listening error: 42\n"},
        {"command", [&](fileLogger& l) { l.PrintCommand(id, "USER", "bob"); }, id + " > USER \"bob\"\n"},
        {"command kept as received", [&](fileLogger& l) { l.PrintCommand(id, "cwd", "a \"b\"\n"); },
         id + " > cwd \"a \\\"b\\\"\\n\"\n"},
        {"empty parameter", [&](fileLogger& l) { l.PrintCommand(id, "PWD", ""); }, id + " > PWD \"\"\n"},
        {"password", [&](fileLogger& l) { l.PrintCommand(id, "PASS", "hunter2"); }, id + " > PASS ****\n"},
        {"password lower case", [&](fileLogger& l) { l.PrintCommand(id, "pass", "hunter2"); },
         id + " > PASS ****\n"},
        {"account", [&](fileLogger& l) { l.PrintCommand(id, "aCcT", "hunter2"); }, id + " > ACCT ****\n"},
        {"reply", [&](fileLogger& l) { l.PrintResponse(id, 230, "Password ok, continue"); },
         id + " < 230 Password ok, continue\n"},
        {"multi-line reply", [&](fileLogger& l) { l.PrintResponse(id, 211, "Features:\n UTF8\nEnd"); },
         id + " < 211 Features:\n UTF8\nEnd\n"},
    };
    for (const auto& c : cases) {
        auto out = std::make_shared<base::MemoryOutput>();
        fileLogger logger(out);
        c.call(logger);
        EXPECT_EQ(out->lines(), std::vector<std::string>{c.line}) << c.name;
    }
}

TEST(RotatingFile, WriteThatWouldPassTheLimitMovesTheFileToDotOne) {
    TempDir dir;
    const std::string path = dir / "ftp.log";
    writeFile(path, std::string(1000, 'a'));
    writeFile(path + ".1", "an earlier generation\n");

    auto file = openLogFile(path, 1);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(contents(path).size(), 1000u) << "under the limit: no rotation on open";

    const std::string line(29, 'b');
    const auto out = (*file)->Write(line + "\n");
    EXPECT_TRUE(out.error.ok()) << out.error.message();
    EXPECT_EQ(out.written, 30u);
    EXPECT_EQ(contents(path), line + "\n");
    EXPECT_EQ(contents(path + ".1"), std::string(1000, 'a'));
    EXPECT_FALSE(fs::exists(path + ".2"));
    EXPECT_TRUE((*file)->Close().ok());
}

TEST(RotatingFile, OpensIntoNewFoldersAndRotatesAFullFileAtOnce) {
    TempDir dir;
    const std::string path = dir / "logs/ftp/commands.log";
    const mode_t old = ::umask(022);
    auto created = openLogFile(path, 1);
    ::umask(old);
    ASSERT_TRUE(created) << created.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((dir / "logs/ftp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_TRUE((*created)->Close().ok());

    writeFile(path, std::string(1024, 'x'));
    auto full = openLogFile(path, 1);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(contents(path), "");
    EXPECT_EQ(contents(path + ".1"), std::string(1024, 'x'));
}

TEST(RotatingFile, LargeWritesGoWholeIntoAnEmptyFile) {
    TempDir dir;
    const std::string path = dir / "sftp.log";
    auto file = openLogFile(path, 1);
    ASSERT_TRUE(file);
    const std::string big(3000, 'B');
    EXPECT_EQ((*file)->Write(big).written, 3000u);
    EXPECT_EQ(contents(path), big);
    EXPECT_EQ((*file)->Write("next\n").written, 5u);
    EXPECT_EQ(contents(path), "next\n");
    EXPECT_EQ(contents(path + ".1"), big);
}

TEST(RotatingFile, WithoutALimitNeverRotates) {
    TempDir dir;
    const std::string path = dir / "ftp.log";
    writeFile(path, std::string(5000, 'a'));
    auto file = openLogFile(path, 0);
    ASSERT_TRUE(file);
    EXPECT_TRUE((*file)->Write(std::string(5000, 'b')).error.ok());
    EXPECT_EQ(contents(path).size(), 10000u);
    EXPECT_FALSE(fs::exists(path + ".1"));
}

TEST(RotatingFile, AFailedRotationFailsThatWriteAndTheNextTriesAgain) {
    TempDir dir;
    const std::string path = dir / "ftp.log";
    auto file = openLogFile(path, 1);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write(std::string(1000, 'a')).error.ok());
    // A non-empty folder in the way of the older generation: it can be
    // neither deleted nor replaced by the rename.
    fs::create_directories(path + ".1/blocker");

    const auto failed = (*file)->Write(std::string(100, 'b'));
    EXPECT_FALSE(failed.error.ok());
    EXPECT_EQ(failed.written, 0u);
    EXPECT_NE(failed.error.message().find("rename " + path), std::string::npos) << failed.error.message();
    EXPECT_EQ(contents(path), std::string(1000, 'a'));

    fs::remove_all(path + ".1");
    const auto retried = (*file)->Write(std::string(100, 'c'));
    EXPECT_TRUE(retried.error.ok()) << retried.error.message();
    EXPECT_EQ(contents(path), std::string(100, 'c'));
    EXPECT_EQ(contents(path + ".1"), std::string(1000, 'a'));
}

TEST(RotatingFile, WritesAfterCloseFail) {
    TempDir dir;
    auto file = openLogFile(dir / "ftp.log", 1);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write("one\n").error.ok());
    EXPECT_TRUE((*file)->Close().ok());
    const auto out = (*file)->Write("two\n");
    EXPECT_EQ(out.error.message(), "file already closed");
    EXPECT_EQ(contents(dir / "ftp.log"), "one\n");
}

class ServiceLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = base::logger().outputs();
        base::logger().setOutputs({processLines_});
    }
    void TearDown() override { base::logger().setOutputs(previous_); }

    void configure(bool enabled, int64_t sizeKB) {
        cfg_.LogEnabled = enabled;
        cfg_.LogMaxSizeKB = sizeKB;
    }

    config::Config cfg_;
    TempDir dir_;
    std::shared_ptr<base::MemoryOutput> processLines_ = std::make_shared<base::MemoryOutput>();

private:
    std::vector<std::shared_ptr<base::LogOutput>> previous_;
};

TEST_F(ServiceLoggerTest, OffWritesNothingAnywhere) {
    configure(false, 1);
    const std::string path = dir_ / "ftp.log";
    ServiceLogs logs = serviceLogger(cfg_, path, "FTP");
    logs.Commands->PrintCommand("id", "USER", "bob");
    logs.Log->print("[INFO] FTP listening on 127.0.0.1:2121");
    EXPECT_EQ(logs.File, nullptr);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(processLines_->lines().empty());
}

TEST_F(ServiceLoggerTest, WithAFileBothLogsGoThereAndThePasswordNever) {
    configure(true, 10240);
    const std::string path = dir_ / "logs/ftps.log";
    ServiceLogs logs = serviceLogger(cfg_, path, "FTPS");
    ASSERT_NE(logs.File, nullptr);

    logs.Commands->PrintCommand("abc", "pass", "s3cret-password");
    logs.Commands->PrintResponse("abc", 230, "Password ok, continue");
    logs.Log->print("[INFO] FTPS listening on 127.0.0.1:2990");

    const std::string text = contents(path);
    EXPECT_EQ(text.find("s3cret-password"), std::string::npos);
    ASSERT_TRUE(text.starts_with("abc > PASS ****\nabc < 230 Password ok, continue\n")) << text;
    // The service line carries the date and time prefix.
    const std::string serviceLine = text.substr(text.find("continue\n") + 9);
    ASSERT_EQ(serviceLine.size(), 20 + std::string("[INFO] FTPS listening on 127.0.0.1:2990\n").size()) << serviceLine;
    EXPECT_EQ(serviceLine.substr(20), "[INFO] FTPS listening on 127.0.0.1:2990\n");
    EXPECT_EQ(serviceLine[4], '/');
    EXPECT_EQ(serviceLine[19], ' ');
    EXPECT_TRUE(processLines_->lines().empty());

    EXPECT_TRUE(logs.File->Close().ok());
    logs.Commands->PrintCommand("abc", "QUIT", "");
    EXPECT_EQ(contents(path), text);
}

TEST_F(ServiceLoggerTest, WithoutAPathCommandsGoToTheProcessLogWithoutItsPrefix) {
    configure(true, 10240);
    ServiceLogs logs = serviceLogger(cfg_, "", "FTP");
    EXPECT_EQ(logs.File, nullptr);
    EXPECT_EQ(logs.Log.get(), &base::logger());
    logs.Commands->PrintCommand("abc", "PASS", "hunter2");
    EXPECT_EQ(processLines_->lines(), std::vector<std::string>{"abc > PASS ****\n"});
}

TEST_F(ServiceLoggerTest, AFileThatCannotBeOpenedFallsBackToTheProcessLog) {
    configure(true, 10240);
    const std::string blocker = dir_ / "not-a-folder";
    writeFile(blocker, "x");
    const std::string path = blocker + "/sftp.log";
    ServiceLogs logs = serviceLogger(cfg_, path, "SFTP");
    EXPECT_EQ(logs.File, nullptr);
    EXPECT_EQ(logs.Log.get(), &base::logger());
    const auto lines = processLines_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "[ERROR] Cannot open SFTP log file " + path + ": mkdir " + blocker;
    EXPECT_EQ(lines[0].substr(20, prefix.size()), prefix) << lines[0];
}

}  // namespace
}  // namespace tessaline::server
