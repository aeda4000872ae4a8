#include "logfile/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/random.hpp"

namespace tessaline::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::TimePoint at(std::string_view text) { return base::parseRFC3339(text).value(); }

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("logfile-test-" + base::hexEncode(base::randomBytes(6)));
        dir_ = (root_ / "state" / "logs").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Writer> open(Limits limits) {
        auto w = Writer::Open(dir_, "tessaline", limits, [this] { return now_.load(); });
        EXPECT_TRUE(w) << w.error().message();
        return w ? std::move(*w) : nullptr;
    }

    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // A file with the given content and, when given, modification time.
    void makeFile(std::string_view name, std::string_view content, std::optional<base::TimePoint> mod = {}) {
        fs::create_directories(dir_);
        std::ofstream(path(name), std::ios::binary) << content;
        if (!mod) return;
        const int64_t ns = mod->time_since_epoch().count();
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }

    static std::string content(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // File names of Files(), folder left out.
    static std::vector<std::string> names(const Writer& w) {
        std::vector<std::string> out;
        for (const std::string& f : w.Files()) out.push_back(fs::path(f).filename().string());
        return out;
    }

    fs::path root_;
    std::string dir_;
    std::atomic<base::TimePoint> now_{at("2024-05-01T10:20:30.000000042Z")};
};

TEST(SegmentSize, FollowsTheTotal) {
    struct Case {
        int64_t total;
        int64_t segment;
    } cases[] = {
        {10'000, 2048}, {20'000, 4000}, {100 << 20, 10 << 20}, {50 << 20, 10 << 20}, {0, 10 << 20}, {-1, 10 << 20},
    };
    for (const Case& c : cases) EXPECT_EQ(segmentSize({c.total, {}}), c.segment) << c.total;
}

TEST_F(WriterTest, RotatesBeforeAWriteThatWouldOverflowTheSegment) {
    auto w = open({10'000, {}});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Current(), path("tessaline.log"));
    ASSERT_EQ(w->Write(std::string(1000, 'a')).value(), 1000u);
    EXPECT_EQ(names(*w), std::vector<std::string>{"tessaline.log"});

    ASSERT_EQ(w->Write(std::string(1500, 'b')).value(), 1500u);
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240501-102030-000000042.log", "tessaline.log"}));
    EXPECT_EQ(content(path("tessaline-20240501-102030-000000042.log")), std::string(1000, 'a'));

    // Same instant again: the name gets a number.
    ASSERT_TRUE(w->Write(std::string(600, 'c')));
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240501-102030-000000042-1.log",
                                                   "tessaline-20240501-102030-000000042.log", "tessaline.log"}));
    EXPECT_EQ(content(path("tessaline.log")), std::string(600, 'c'));
    EXPECT_EQ(w->Size(), 3100);
}

TEST_F(WriterTest, OversizedWriteGoesWholeIntoAnEmptyFile) {
    auto w = open({10'000, {}});
    ASSERT_EQ(w->Write(std::string(5000, 'x')).value(), 5000u);
    EXPECT_EQ(names(*w), std::vector<std::string>{"tessaline.log"});
    EXPECT_EQ(fs::file_size(w->Current()), 5000u);
}

TEST_F(WriterTest, OpenCreatesPrivateFilesAndRotatesAFullCurrentFile) {
    auto w = open({10'000, {}});
    ASSERT_TRUE(w);
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(w->Current()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    w.reset();

    makeFile("tessaline.log", std::string(3000, 'o'));
    w = open({10'000, {}});
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240501-102030-000000042.log", "tessaline.log"}));
    EXPECT_EQ(fs::file_size(w->Current()), 0u);
}

TEST_F(WriterTest, InvalidBaseNamesAreRefused) {
    for (const char* name : {"", "a/b", "a\\b"}) {
        auto w = Writer::Open(dir_, name, {}, base::now);
        ASSERT_FALSE(w) << name;
        EXPECT_EQ(w.error().message(), "logfile: invalid base name");
    }
}

TEST_F(WriterTest, SizePruningKeepsTheNewestFilesWithinTheTotal) {
    for (int day = 1; day <= 5; ++day)
        makeFile("tessaline-2024040" + std::to_string(day) + "-000000-000000000.log", std::string(2000, 'r'));
    auto w = open({10'000, {}});
    // 2048 for the current file plus three files of 2000 stays within 10 000.
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240403-000000-000000000.log",
                                                   "tessaline-20240404-000000-000000000.log",
                                                   "tessaline-20240405-000000-000000000.log", "tessaline.log"}));
    EXPECT_EQ(w->Size(), 6000);
}

TEST_F(WriterTest, AgePruningRemovesOldFilesFromTheOldestOn) {
    const base::TimePoint now = now_.load();
    makeFile("tessaline-20240401-000000-000000000.log", "1\n", now - 3h);
    makeFile("tessaline-20240402-000000-000000000.log", "2\n", now - 10min);
    makeFile("tessaline-20240403-000000-000000000.log", "3\n", now - 2h);
    auto w = open({0, 1h});
    // The second file is young, so pruning stops there.
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240402-000000-000000000.log",
                                                   "tessaline-20240403-000000-000000000.log", "tessaline.log"}));

    // On the write path age pruning waits ten minutes after the last one.
    makeFile("tessaline-20240301-000000-000000000.log", "0\n", now - 5h);
    now_ = now + 9min;
    ASSERT_TRUE(w->Write("a\n"));
    EXPECT_TRUE(fs::exists(path("tessaline-20240301-000000-000000000.log")));
    now_ = now + 10min;
    ASSERT_TRUE(w->Write("b\n"));
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240402-000000-000000000.log",
                                                   "tessaline-20240403-000000-000000000.log", "tessaline.log"}));
}

TEST_F(WriterTest, FileFromTheFutureStopsAgePruningButNotSizePruning) {
    const base::TimePoint now = now_.load();
    makeFile("tessaline-20240401-000000-000000000.log", std::string(2000, '1'), now - 3h);
    makeFile("tessaline-20240402-000000-000000000.log", std::string(2000, '2'), now - 2h);
    makeFile("tessaline-20240403-000000-000000000.log", std::string(2000, '3'), now + 1h);
    auto w = open({0, 1h});
    EXPECT_EQ(w->Files().size(), 4u);

    // 2048 + 3 x 2000 is over 7 000: the oldest goes.
    w->SetLimits({7000, 1h});
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240402-000000-000000000.log",
                                                   "tessaline-20240403-000000-000000000.log", "tessaline.log"}));
}

TEST_F(WriterTest, SetLimitsRotatesAFileOverTheNewSegment) {
    auto w = open({});
    ASSERT_TRUE(w->Write(std::string(3000, 's')));
    w->SetLimits({10'000, {}});
    EXPECT_EQ(w->Limits().TotalBytes, 10'000);
    EXPECT_EQ(names(*w), (std::vector<std::string>{"tessaline-20240501-102030-000000042.log", "tessaline.log"}));
    EXPECT_EQ(fs::file_size(w->Current()), 0u);
}

TEST_F(WriterTest, TailTakesTheLastLinesAcrossFiles) {
    std::string previous;
    for (int i = 1; i <= 10; ++i) previous += "p" + std::to_string(i) + "\n";
    makeFile("tessaline-20240401-000000-000000000.log", previous);
    makeFile("tessaline.log", "c1\r\nc2\r\nc3\r\n");
    auto w = open({});

    EXPECT_EQ(w->Tail(5, 1 << 20), (std::vector<std::string>{"p9", "p10", "c1", "c2", "c3"}));
    EXPECT_EQ(w->Tail(2, 1 << 20), (std::vector<std::string>{"c2", "c3"}));
    EXPECT_TRUE(w->Tail(0, 1 << 20).empty());

    // The current file holds 12 bytes; a budget of 10 starts inside "c1",
    // which is dropped, and the 4 bytes left end inside "p10".
    EXPECT_EQ(w->Tail(100, 10), (std::vector<std::string>{"c2", "c3"}));
    // The whole current file counts 9 bytes (each line plus one); of the
    // previous file 4 more bytes give nothing, 5 give "p10".
    EXPECT_EQ(w->Tail(100, 13), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(w->Tail(100, 14), (std::vector<std::string>{"p10", "c1", "c2", "c3"}));
}

TEST_F(WriterTest, ReadLinesFeedsEveryLineInOrder) {
    makeFile("one.log", "a\r\nb\n\nc");
    makeFile("two.log", "d\n");
    std::vector<std::string> seen;
    auto collect = [&](std::string_view line) {
        seen.emplace_back(line);
        return base::Error();
    };
    ASSERT_FALSE(ReadLines({path("one.log"), path("missing.log"), path("two.log")}, collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "", "c", "d"}));

    seen.clear();
    const base::Error stop = ReadLines({path("one.log"), path("two.log")}, [&](std::string_view line) {
        seen.emplace_back(line);
        return line == "b" ? base::Error("enough") : base::Error();
    });
    EXPECT_EQ(stop.message(), "enough");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    makeFile("long.log", "first\n" + std::string((1 << 20) + 1, 'x') + "\nlast\n");
    seen.clear();
    EXPECT_TRUE(ReadLines({path("long.log")}, collect));
    EXPECT_EQ(seen, std::vector<std::string>{"first"});

    fs::create_directory(path("folder.log"));
    EXPECT_TRUE(ReadLines({path("folder.log")}, collect));
}

TEST_F(WriterTest, ResetLeavesOneEmptyCurrentFile) {
    auto w = open({10'000, {}});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write(std::string(1500, 'z')));
    ASSERT_EQ(w->Files().size(), 3u);
    // A current file that is already gone is no failure.
    ASSERT_FALSE(w->Close());
    fs::remove(w->Current());
    ASSERT_FALSE(w->Reset());
    EXPECT_EQ(names(*w), std::vector<std::string>{"tessaline.log"});
    EXPECT_EQ(fs::file_size(w->Current()), 0u);
    EXPECT_EQ(w->Size(), 0);
    ASSERT_TRUE(w->Write("after\n"));
    EXPECT_EQ(content(w->Current()), "after\n");
}

TEST_F(WriterTest, ResetReportsEveryFailureAndStillClearsTheRest) {
    auto w = open({10'000, {}});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(w->Write(std::string(1500, 'z')));
    ASSERT_FALSE(w->Close());
    fs::remove(w->Current());
    fs::create_directory(w->Current());

    const base::Error err = w->Reset();
    EXPECT_EQ(err.message(),
              "remove " + w->Current() + ": is a directory\nopen " + w->Current() + ": is a directory");
    EXPECT_EQ(w->Files().size(), 1u);
}

TEST_F(WriterTest, WriteAfterCloseReopens) {
    auto w = open({});
    ASSERT_TRUE(w->Write("one\n"));
    ASSERT_FALSE(w->Close());
    ASSERT_TRUE(w->Write("two\n"));
    EXPECT_EQ(content(w->Current()), "one\ntwo\n");
}

TEST_F(WriterTest, ConcurrentWritesStayWhole) {
    auto w = open({512 << 10, {}});
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string line = std::to_string(t) + std::string(98, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w->Write(line));
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_GT(w->Files().size(), 1u);

    int count = 0;
    ASSERT_FALSE(ReadLines(w->Files(), [&](std::string_view line) {
        ++count;
        const char fill = static_cast<char>('a' + (line[0] - '0'));
        EXPECT_EQ(line.substr(1), std::string(98, fill));
        return base::Error();
    }));
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tessaline::logfile
