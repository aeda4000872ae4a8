// Folder chains and the line reader.
#include "base/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"

using namespace tessaline::base;
namespace fs = std::filesystem;

namespace {

class FileIOTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = fs::temp_directory_path() / ("tessaline-fileio-" + hexEncode(randomBytes(6))); }
    void TearDown() override { fs::remove_all(root_); }

    // Every line of `content` read with the given limit, and the error.
    std::pair<std::vector<std::string>, Error> readAll(const std::string& content, size_t maxLine) {
        fs::create_directories(root_);
        const std::string path = (root_ / "lines").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        LineReader reader(fd, maxLine, path);
        std::vector<std::string> lines;
        std::string_view line;
        while (reader.next(line)) lines.emplace_back(line);
        ::close(fd);
        return {lines, reader.error()};
    }

    fs::path root_;
};

TEST_F(FileIOTest, MakeDirsCreatesTheMissingChain) {
    const std::string deep = (root_ / "a" / "b" / "c").string();
    ASSERT_FALSE(makeDirs(deep + "/", 0700));
    for (const fs::path& p : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;

    fs::permissions(root_ / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_FALSE(makeDirs((root_ / "a" / "d").string(), 0700));
    EXPECT_EQ(fs::status(root_ / "a").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    std::ofstream((root_ / "file").string()).close();
    const Error err = makeDirs((root_ / "file" / "x").string(), 0700);
    EXPECT_EQ(err.message(), "mkdir " + (root_ / "file").string() + ": not a directory");
}

TEST_F(FileIOTest, LineReaderSplitsAtLineFeeds) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"\n", {""}},
        {"a\r\nb\r", {"a\r", "b\r"}},
        {"12345678\n", {"12345678"}},
    };
    for (const Case& c : cases) {
        auto [lines, err] = readAll(c.content, 8);
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(lines, c.lines) << c.content;
    }
}

TEST_F(FileIOTest, LineReaderStopsAtALongLine) {
    auto [lines, err] = readAll("ok\n123456789\nafter\n", 8);
    EXPECT_EQ(lines, std::vector<std::string>{"ok"});
    EXPECT_TRUE(err.message().ends_with("line longer than 8 bytes")) << err.message();

    // Without a line feed in sight the reader gives up at the limit too.
    std::tie(lines, err) = readAll(std::string(200'000, 'x'), 100'000);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(err);
}

TEST_F(FileIOTest, LineReaderJoinsLinesAcrossReads) {
    std::string content;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back(std::string(30'000 + i * 1'000, static_cast<char>('a' + i)));
        content += expected.back() + "\n";
    }
    auto [lines, err] = readAll(content, 1 << 20);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(lines, expected);
}

}  // namespace
