#include "audit/trail.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

namespace tessaline::audit {
namespace {

namespace fs = std::filesystem;

base::TimePoint at(std::string_view text) { return base::parseRFC3339(text).value(); }

class TrailTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("audit-test-" + base::hexEncode(base::randomBytes(6)));
        dir_ = (root_ / "logs" / "audit").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<Trail> open(int retentionDays = 0) {
        auto trail = Trail::Open(dir_, retentionDays, [this] { return now_.load(); });
        EXPECT_TRUE(trail) << trail.error().message();
        return trail ? std::move(*trail) : nullptr;
    }

    static Record event(std::string type, std::string path = {}) {
        Record r;
        r.Type = std::move(type);
        r.Actor = "alice";
        r.Path = std::move(path);
        return r;
    }

    std::string file(std::string_view date) const { return dir_ + "/audit-" + std::string(date) + ".jsonl"; }

    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static void writeLines(const std::string& path, const std::vector<std::string>& lines) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& l : lines) out << l << '\n';
    }
    static std::string content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static Report verify(const std::string& dir) {
        auto [report, err] = Verify(dir);
        EXPECT_FALSE(err) << err.message();
        return report;
    }

    fs::path root_;
    std::string dir_;
    std::atomic<base::TimePoint> now_{at("2024-05-01T10:00:00Z")};
};

// Hash of a stored line computed from its text alone: the line with the value
// of "hash" emptied, through SHA-256.
std::string hashFromText(const std::string& line) {
    const std::string key = "\"hash\":\"";
    const size_t pos = line.rfind(key);
    EXPECT_NE(pos, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\"}")) << line;
    const std::string blanked = line.substr(0, pos + key.size()) + "\"}";
    return base::hexEncode(base::sha256(blanked));
}

TEST_F(TrailTest, ChainsRecordsAcrossDays) {
    auto trail = open();
    ASSERT_TRUE(trail);
    ASSERT_FALSE(trail->Append(event("login")));
    ASSERT_FALSE(trail->Append(event("upload", "/a.txt")));
    now_ = at("2024-05-02T00:00:00.25Z");
    ASSERT_FALSE(trail->Append(event("logout")));
    ASSERT_FALSE(trail->Close());

    auto files = Files(dir_);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<std::string>{file("2024-05-01"), file("2024-05-02")}));

    std::vector<std::string> all = lines(file("2024-05-01"));
    all.push_back(lines(file("2024-05-02")).at(0));
    ASSERT_EQ(all.size(), 3u);
    std::string previousHash;
    for (size_t i = 0; i < all.size(); ++i) {
        const base::Json j = base::Json::parse(all[i]);
        EXPECT_EQ(j["seq"], i + 1);
        EXPECT_EQ(j["prev"], previousHash);
        EXPECT_EQ(j["hash"], hashFromText(all[i]));
        EXPECT_EQ(j["hash"].get<std::string>().size(), 64u);
        previousHash = j["hash"];
    }
    EXPECT_EQ(base::Json::parse(all[2])["ts"], "2024-05-02T00:00:00.25Z");

    const Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Files, 2);
    EXPECT_EQ(r.Records, 3u);
    EXPECT_EQ(r.Restarts, 0);

    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file("2024-05-01")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TrailTest, FillsDefaultsAndLeavesEmptyKeysOut) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    auto trail = open();
    Record given;
    given.Type = "mkdir";
    given.Time = at("2024-04-30T23:00:00+02:00");
    ASSERT_FALSE(trail->Append(given));
    Record withHost = given;
    withHost.Host = "elsewhere";
    withHost.Outcome = "failure";
    ASSERT_FALSE(trail->Append(withHost));

    const auto stored = lines(file("2024-05-01"));
    ASSERT_EQ(stored.size(), 2u);
    const base::OrderedJson first = base::OrderedJson::parse(stored[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "type", "outcome", "host", "prev", "hash"}));
    EXPECT_EQ(first["ts"], "2024-04-30T21:00:00Z");
    EXPECT_EQ(first["outcome"], "success");
    EXPECT_EQ(first["host"], host);
    const base::Json second = base::Json::parse(stored[1]);
    EXPECT_EQ(second["host"], "elsewhere");
    EXPECT_EQ(second["outcome"], "failure");
}

// Five records: two on 2024-05-01, three on 2024-05-02 (lines 1 to 3).
class TamperTest : public TrailTest {
protected:
    void SetUp() override {
        TrailTest::SetUp();
        auto trail = open();
        for (int i = 1; i <= 5; ++i) {
            if (i == 3) now_ = at("2024-05-02T08:00:00Z");
            ASSERT_FALSE(trail->Append(event("upload", "/f" + std::to_string(i))));
        }
    }
};

TEST_F(TamperTest, VerifyNamesTheFirstBreak) {
    const std::string day2 = "audit-2024-05-02.jsonl";
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> edit;
        std::string problem;  // a prefix for read errors
        int64_t line;
    } cases[] = {
        {"one changed character",
         [](auto& l) { l[1].replace(l[1].find("/f4"), 3, "/f9"); },
         "record 4 was changed after it was written", 2},
        {"deleted middle line", [](auto& l) { l.erase(l.begin() + 1); },
         "record 5 follows record 3: records are missing or out of order", 2},
        {"swapped records", [](auto& l) { std::swap(l[0], l[1]); },
         "record 4 follows record 2: records are missing or out of order", 1},
        {"relinked record with a fresh hash",
         [](auto& l) {
             Record forged = DecodeRecord(l[1]).value();
             forged.Prev = std::string(64, '0');
             forged.Hash = RecordHash(forged);
             l[1] = EncodeRecord(forged);
         },
         "record 4 does not follow record 3", 2},
        {"unknown key",
         [](auto& l) { l[2].insert(l[2].size() - 1, R"(,"extra":1)"); },
         R"(the record cannot be read: unknown key "extra")", 3},
        {"blank lines are counted",
         [](auto& l) {
             l.insert(l.begin(), "");
             l[3] += " x";
         },
         "the record cannot be read: ", 4},
        {"line too long", [](auto& l) { l.insert(l.begin() + 1, std::string((4 << 20) + 1, 'x')); },
         "the file cannot be read: ", 2},
    };
    const std::vector<std::string> original = lines(file("2024-05-02"));
    for (const Case& c : cases) {
        std::vector<std::string> edited = original;
        c.edit(edited);
        writeLines(file("2024-05-02"), edited);
        const Report r = verify(dir_);
        EXPECT_FALSE(r.OK) << c.name;
        EXPECT_TRUE(r.Problem.starts_with(c.problem)) << c.name << ": " << r.Problem;
        EXPECT_EQ(r.File, day2) << c.name;
        EXPECT_EQ(r.Line, c.line) << c.name;
        EXPECT_EQ(r.Files, 2) << c.name;
    }

    writeLines(file("2024-05-02"), original);
    std::vector<std::string> day1 = lines(file("2024-05-01"));
    day1[0].replace(day1[0].find("alice"), 5, "bob42");
    writeLines(file("2024-05-01"), day1);
    const Report r = verify(dir_);
    EXPECT_EQ(r.Problem, "record 1 was changed after it was written");
    EXPECT_EQ(r.File, "audit-2024-05-01.jsonl");
    EXPECT_EQ(r.Line, 1);
    EXPECT_EQ(r.Records, 0u);
}

TEST_F(TamperTest, CarriageReturnsAndBlankLinesStillVerify) {
    std::vector<std::string> edited = lines(file("2024-05-02"));
    for (std::string& l : edited) l += '\r';
    edited.insert(edited.begin() + 1, "");
    writeLines(file("2024-05-02"), edited);
    const Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Records, 5u);
}

TEST_F(TrailTest, TornLastLineRestartsTheChain) {
    {
        auto trail = open();
        ASSERT_FALSE(trail->Append(event("login")));
        ASSERT_FALSE(trail->Append(event("upload", "/a")));
    }
    const std::string path = file("2024-05-01");
    const std::string torn = R"({"seq":3,"ts":"2024-05-01T10:00)";
    std::ofstream(path, std::ios::app | std::ios::binary) << torn;

    auto trail = open();
    EXPECT_TRUE(content(path).ends_with(torn + "\n"));
    ASSERT_FALSE(trail->Append(event("download", "/b")));

    const auto stored = lines(path);
    ASSERT_EQ(stored.size(), 5u);
    const base::Json restart = base::Json::parse(stored[3]);
    EXPECT_EQ(restart["type"], "audit.chain_restarted");
    EXPECT_EQ(restart["outcome"], "failure");
    EXPECT_EQ(restart["detail"], "the last record of audit-2024-05-01.jsonl cannot be read");
    EXPECT_EQ(restart["seq"], 1);
    EXPECT_EQ(restart["prev"], "");
    const base::Json next = base::Json::parse(stored[4]);
    EXPECT_EQ(next["type"], "download");
    EXPECT_EQ(next["seq"], 2);
    EXPECT_EQ(next["prev"], restart["hash"]);

    Report r = verify(dir_);
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.Problem.starts_with("the record cannot be read: ")) << r.Problem;
    EXPECT_EQ(r.File, "audit-2024-05-01.jsonl");
    EXPECT_EQ(r.Line, 3);

    // Without the damaged line the restart is accepted as a new chain.
    std::vector<std::string> repaired = stored;
    repaired.erase(repaired.begin() + 2);
    writeLines(path, repaired);
    r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Records, 4u);
    EXPECT_EQ(r.Restarts, 1);
}

TEST_F(TrailTest, ChangedLastRecordRestartsAfterIt) {
    {
        auto trail = open();
        ASSERT_FALSE(trail->Append(event("login")));
        ASSERT_FALSE(trail->Append(event("upload", "/a")));
    }
    // An empty newer file is passed over when looking for the last record.
    std::ofstream(file("2024-05-02")).close();
    const std::string path = file("2024-05-01");
    std::vector<std::string> stored = lines(path);
    const std::string changedHash = base::Json::parse(stored[1])["hash"];
    stored[1].replace(stored[1].find("/a"), 2, "/z");
    writeLines(path, stored);

    auto trail = open();
    ASSERT_FALSE(trail->Append(event("logout")));
    const auto written = lines(file("2024-05-02"));
    ASSERT_EQ(written.size(), 2u);
    const base::Json restart = base::Json::parse(written[0]);
    EXPECT_EQ(restart["type"], "audit.chain_restarted");
    EXPECT_EQ(restart["detail"], "record 2 of audit-2024-05-01.jsonl does not match its hash");
    EXPECT_EQ(restart["seq"], 3);
    EXPECT_EQ(restart["prev"], changedHash);
    EXPECT_EQ(base::Json::parse(written[1])["seq"], 4);

    const Report r = verify(dir_);
    EXPECT_EQ(r.Problem, "record 2 was changed after it was written");
    EXPECT_EQ(r.Line, 2);
}

TEST_F(TrailTest, ResumesAfterARecordLongerThanTheReadWindow) {
    std::string firstHash;
    {
        auto trail = open();
        Record big = event("upload");
        big.Detail = std::string(200 << 10, 'd');
        ASSERT_FALSE(trail->Append(big));
        firstHash = base::Json::parse(lines(file("2024-05-01"))[0])["hash"];
    }
    auto trail = open();
    ASSERT_FALSE(trail->Append(event("logout")));
    const base::Json second = base::Json::parse(lines(file("2024-05-01")).at(1));
    EXPECT_EQ(second["seq"], 2);
    EXPECT_EQ(second["prev"], firstHash);
    const Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Restarts, 0);
}

TEST_F(TrailTest, ClockSetBackKeepsWritingIntoTheLaterFile) {
    now_ = at("2024-05-02T09:00:00Z");
    {
        auto trail = open();
        ASSERT_FALSE(trail->Append(event("login")));
        now_ = at("2024-05-01T09:00:00Z");
        ASSERT_FALSE(trail->Append(event("upload")));
    }
    // Also after a restart with the clock still behind.
    auto trail = open();
    ASSERT_FALSE(trail->Append(event("logout")));

    EXPECT_FALSE(fs::exists(file("2024-05-01")));
    const auto stored = lines(file("2024-05-02"));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(base::Json::parse(stored[1])["ts"], "2024-05-01T09:00:00Z");
    EXPECT_EQ(base::Json::parse(stored[2])["seq"], 3);
    EXPECT_TRUE(verify(dir_).OK);
}

TEST_F(TrailTest, RetentionRemovesDaysThatEndedBeforeIt) {
    {
        auto trail = open();
        for (const char* day : {"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-09"}) {
            now_ = at(std::string(day) + "T12:00:00Z");
            ASSERT_FALSE(trail->Append(event("login")));
        }
    }
    auto present = [&] {
        std::vector<std::string> days;
        const std::vector<std::string> files = Files(dir_).value();
        for (const std::string& f : files) days.push_back(fs::path(f).filename().string().substr(6, 10));
        return days;
    };

    now_ = at("2024-05-10T12:00:00Z");
    auto trail = open(0);
    trail->SetRetention(-3);
    EXPECT_EQ(present(), (std::vector<std::string>{"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-09"}));
    trail.reset();

    // Seven days before 05-10 12:00 is 05-03 12:00: 05-02 ended before it.
    trail = open(7);
    EXPECT_EQ(present(), (std::vector<std::string>{"2024-05-03", "2024-05-09"}));
    Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Records, 2u);

    // A new day's file prunes: 05-03 ended before 05-04 06:00.
    now_ = at("2024-05-11T06:00:00Z");
    ASSERT_FALSE(trail->Append(event("upload")));
    EXPECT_EQ(present(), (std::vector<std::string>{"2024-05-09", "2024-05-11"}));

    // The current day's file stays whatever its age.
    now_ = at("2024-07-01T00:00:00Z");
    trail->SetRetention(1);
    EXPECT_EQ(present(), (std::vector<std::string>{"2024-05-11"}));
    r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
}

TEST_F(TrailTest, ClosedTrailRefusesAppends) {
    auto trail = open();
    ASSERT_FALSE(trail->Append(event("login")));
    ASSERT_FALSE(trail->Close());
    const base::Error err = trail->Append(event("upload"));
    EXPECT_EQ(err.message(), "audit: trail is closed");
    EXPECT_EQ(lines(file("2024-05-01")).size(), 1u);
    EXPECT_FALSE(trail->Close());
}

TEST_F(TrailTest, OnlyRealAuditFilesCount) {
    auto files = Files(dir_);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    Report r = verify(dir_);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Files, 0);
    EXPECT_EQ(r.Records, 0u);

    fs::create_directories(dir_);
    for (const char* name : {"audit-2024-05-01.jsonl", "audit-2024-02-30.jsonl", "audit-2024-5-01.jsonl",
                             "audit-2024-05-02.jsonl.bak", "xaudit-2024-05-03.jsonl"})
        std::ofstream(dir_ + "/" + name).close();
    fs::create_directory(dir_ + "/audit-2024-05-04.jsonl");
    fs::create_symlink(dir_ + "/audit-2024-05-01.jsonl", dir_ + "/audit-2024-05-05.jsonl");
    files = Files(dir_);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{file("2024-05-01")});
}

// A write that fails leaves neither a partial line nor a gap in the chain.
TEST_F(TrailTest, FailedWriteKeepsTheChain) {
    struct FileSizeLimit {
        explicit FileSizeLimit(rlim_t bytes) {
            getrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, SIG_IGN);
            rlimit lower = saved;
            lower.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &lower);
        }
        ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
        rlimit saved{};
    };

    const std::string path = file("2024-05-01");
    fs::create_directories(dir_);
    std::ofstream(path, std::ios::binary) << R"({"seq":9,"torn)";
    auto trail = open();  // marks the chain broken
    ASSERT_TRUE(trail);
    const auto size = static_cast<rlim_t>(fs::file_size(path));
    {
        FileSizeLimit limit(size + 40);  // room for part of a line only
        EXPECT_TRUE(trail->Append(event("login")));
        EXPECT_EQ(fs::file_size(path), size);
    }
    ASSERT_FALSE(trail->Append(event("upload")));
    {
        FileSizeLimit limit(fs::file_size(path) + 40);
        EXPECT_TRUE(trail->Append(event("download")));
    }
    ASSERT_FALSE(trail->Append(event("logout")));

    const auto stored = lines(path);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(base::Json::parse(stored[1])["type"], "audit.chain_restarted");
    EXPECT_EQ(base::Json::parse(stored[2])["type"], "upload");
    EXPECT_EQ(base::Json::parse(stored[3])["type"], "logout");
    EXPECT_EQ(base::Json::parse(stored[3])["seq"], 3);

    writeLines(path, {stored.begin() + 1, stored.end()});
    const Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem;
    EXPECT_EQ(r.Records, 3u);
}

TEST_F(TrailTest, ConcurrentAppendsFormOneChain) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    auto trail = open();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Record r;
            r.Type = "upload";
            r.Actor = "t" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                r.Size = i + 1;
                if (trail->Append(r)) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_FALSE(trail->Close());

    const Report r = verify(dir_);
    EXPECT_TRUE(r.OK) << r.Problem << " at line " << r.Line;
    EXPECT_EQ(r.Records, uint64_t{kThreads} * kPerThread);
    const std::string text = content(file("2024-05-01"));
    for (int t = 0; t < kThreads; ++t) {
        const std::string actor = "\"actor\":\"t" + std::to_string(t) + "\"";
        size_t count = 0;
        for (size_t pos = text.find(actor); pos != std::string::npos; pos = text.find(actor, pos + 1)) ++count;
        EXPECT_EQ(count, size_t{kPerThread}) << actor;
    }
}

}  // namespace
}  // namespace tessaline::audit
