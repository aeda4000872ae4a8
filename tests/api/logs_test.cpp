// The command log tails: tailFile itself, and "/api/logs" over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/logs.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "resources_fixture.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace tessaline::api::testing {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Line `i` of the test logs: its number, filled up to `width` bytes.
std::string lineText(int i, size_t width) {
    std::string line = base::format("line %07d ", i);
    line.resize(width, 'x');
    return line;
}

// `count` numbered lines of `width` bytes each, line end included.
std::string numberedLines(int first, int count, size_t width, std::string_view lineEnd = "\n") {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += lineText(i, width - lineEnd.size());
        text += lineEnd;
    }
    return text;
}

TEST(TailFile, LastLinesOfSmallFiles) {
    TempDir dir;
    const struct {
        const char* content;
        int lines;
        const char* tail;
    } cases[] = {
        {"a\nb\nc\n", 2, "b\nc"},
        {"a\nb\nc", 1, "c"},
        {"a\nb\nc\n", 3, "a\nb\nc"},
        {"a\nb\nc\n", 10, "a\nb\nc"},
        {"a\r\nb\r\nc\r\n\r\n", 5, "a\nb\nc"},
        {"a\rb\r\n", 1, "a\rb"},
        {"a\n\nb\n", 2, "\nb"},
        {"\n\n\n", 2, ""},
        {"", 3, ""},
        {"only", 1, "only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.content)) + " lines " + std::to_string(c.lines));
        writeFile(dir.file("cmd.log"), c.content);
        const auto tail = tailFile(dir.file("cmd.log"), c.lines);
        ASSERT_TRUE(tail) << tail.error().message();
        EXPECT_EQ(*tail, c.tail);
    }
}

// Of a file of 1 MB only the last 256 KiB are read, and the line cut at
// the start of that window is left out.
TEST(TailFile, LargeFilesAreReadFromTheirLastWindowOnly) {
    TempDir dir;
    for (const std::string_view lineEnd : {"\n", "\r\n"}) {
        SCOPED_TRACE(lineEnd.size() == 1 ? "LF" : "CRLF");
        const int count = 10486;  // 100-byte lines: 1048600 bytes
        writeFile(dir.file("big.log"), numberedLines(0, count, 100, lineEnd));
        const auto tail = tailFile(dir.file("big.log"), 5000);
        ASSERT_TRUE(tail) << tail.error().message();
        const auto lines = base::split(*tail, "\n");
        // The window starts 56 bytes into line 7864.
        ASSERT_EQ(lines.size(), static_cast<size_t>(count - 7865));
        EXPECT_EQ(lines.front(), lineText(7865, 100 - lineEnd.size()));
        EXPECT_EQ(lines.back(), lineText(count - 1, 100 - lineEnd.size()));
        EXPECT_EQ(tail->find('\r'), std::string::npos);
    }

    // A window that holds no line feed is all one cut line.
    writeFile(dir.file("one-line.log"), std::string(kTailWindowBytes + 10, 'x') + "\n");
    EXPECT_EQ(*tailFile(dir.file("one-line.log"), 10), "");
    // At exactly the window's size nothing is cut.
    writeFile(dir.file("window.log"), "first\n" + std::string(kTailWindowBytes - 6, 'y'));
    EXPECT_EQ(base::split(*tailFile(dir.file("window.log"), 2), "\n").front(), "first");
}

TEST(TailFile, OnlyRegularFilesAreRead) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.str(), "not a regular file"},
        {dir.file("pipe"), "not a regular file"},
        {dir.file("missing.log"), "open " + dir.file("missing.log") + ": file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto tail = tailFile(c.path, 10);
        ASSERT_FALSE(tail);
        EXPECT_EQ(tail.error().message(), c.message);
    }
}

TEST_F(ResourcesTest, LogsServeTheTailOfAServicesCommandLog) {
    TempDir dir;
    writeFile(dir.file("ftp.log"), numberedLines(0, 6000, 20, "\r\n"));
    auto cfg = standardConfig();
    cfg->LogAutoSaveFTP = dir.file("ftp.log");
    auto api = startAPI(cfg);

    const struct {
        const char* query;
        size_t lines;
    } cases[] = {
        {"", 200},
        {"&lines=", 200},
        {"&lines=7", 7},
        {"&lines=0", 200},
        {"&lines=-3", 200},
        {"&lines=seven", 200},
        {"&lines=5000", 5000},
        {"&lines=5001", 5000},
        {"&lines=99999999999999999999", 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto reply = call(*api, "GET", std::string("/api/logs?service=ftp") + c.query, "lena");
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        const auto lines = base::split(reply.body, "\n");
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.back(), lineText(5999, 18));
        EXPECT_EQ(lines.front(), lineText(static_cast<int>(6000 - c.lines), 18));
    }
}

TEST_F(ResourcesTest, LogsRefuseBadRequestsAndUnreadableFiles) {
    TempDir dir;
    auto cfg = standardConfig();
    cfg->LogAutoSaveFTPS = dir.file("missing.log");
    cfg->LogAutoSaveSFTP = dir.str();
    auto api = startAPI(cfg);
    base::CapturedLog log;

    const struct {
        const char* method;
        const char* target;
        const char* caller;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/logs", "lena", 400, "service must be ftp|ftps|sftp\n"},
        {"GET", "/api/logs?service=FTP", "lena", 400, "service must be ftp|ftps|sftp\n"},
        {"GET", "/api/logs?service=api", "lena", 400, "service must be ftp|ftps|sftp\n"},
        {"GET", "/api/logs?service=ftp", "lena", 400, "log file not configured\n"},
        {"GET", "/api/logs?service=ftps", "lena", 500, "cannot read log file\n"},
        {"GET", "/api/logs?service=sftp", "lena", 500, "cannot read log file\n"},
        {"POST", "/api/logs?service=sftp", "lena", 405, "method not allowed\n"},
        {"GET", "/api/logs?service=sftp", "cora", 403, "forbidden: requires 'activity_log' permission\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " as " + c.caller);
        const auto reply = call(*api, c.method, c.target, c.caller);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_TRUE(log.contains("[ERROR] tail " + dir.str() + ": not a regular file"));
    EXPECT_TRUE(log.contains("[ERROR] tail " + dir.file("missing.log") + ": open " + dir.file("missing.log") +
                             ": file does not exist"));
}

}  // namespace
}  // namespace tessaline::api::testing
