#include "api/activity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::api {
namespace {

class ActivityLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetActivityLog();
        SetAuditSink({});
    }
    void TearDown() override { SetAuditSink({}); }

    static void record(std::string type, std::string user, std::string path) {
        RecordActivity(ActivityRecord{.Type = std::move(type), .User = std::move(user), .Path = std::move(path),
                                      .Status = "success"});
    }
    static std::vector<std::string> paths(const std::vector<ActivityRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.Path);
        return out;
    }
};

TEST_F(ActivityLogTest, KeepsTheNewestThousandRecordsNewestFirst) {
    // Ten "early" records, then enough "late" ones to overwrite the first five.
    for (int i = 0; i < 1005; ++i) record(i < 10 ? "early" : "late", "bob", "p" + std::to_string(i));

    EXPECT_EQ(paths(GetActivityLog("", "early", 0)), (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5"}));
    const auto newest = GetActivityLog("", "", 500);
    ASSERT_EQ(newest.size(), 500u);
    EXPECT_EQ(newest.front().Path, "p1004");
    EXPECT_EQ(newest.back().Path, "p505");
    EXPECT_NE(newest.front().Timestamp, base::TimePoint{}) << "a missing time is stamped";
}

TEST_F(ActivityLogTest, LimitsTheAnswer) {
    for (int i = 0; i < 1000; ++i) record("upload", "bob", "p" + std::to_string(i));
    const struct {
        int limit;
        std::size_t count;
    } cases[] = {{0, 100}, {-5, 100}, {1, 1}, {10, 10}, {500, 500}, {10000, 500}};
    for (const auto& c : cases) EXPECT_EQ(GetActivityLog("", "", c.limit).size(), c.count) << "limit " << c.limit;
}

TEST_F(ActivityLogTest, FiltersByUserAndTypeIgnoringCase) {
    record("upload", "bob", "1");
    record("download", "alice", "2");
    record("Upload", "Bob", "3");
    record("delete", "bob", "4");

    EXPECT_EQ(paths(GetActivityLog("BOB", "", 0)), (std::vector<std::string>{"4", "3", "1"}));
    EXPECT_EQ(paths(GetActivityLog("", "upload", 0)), (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(paths(GetActivityLog("bob", "UPLOAD", 0)), (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(paths(GetActivityLog("carol", "", 0)), std::vector<std::string>{});
}

TEST_F(ActivityLogTest, TheAuditSinkSeesEveryRecordBeforeTheLogDoes) {
    std::vector<ActivityRecord> audited;
    std::vector<std::size_t> logSizeSeen;
    SetAuditSink([&](const ActivityRecord& r) {
        audited.push_back(r);
        // Called outside the log's lock, before the record is kept.
        logSizeSeen.push_back(GetActivityLog("", "", 0).size());
    });
    record("upload", "bob", "kept");
    Audit(ActivityRecord{.Type = "admin_api", .User = "root", .Path = "POST /api/accounts", .Status = "success"});

    ASSERT_EQ(audited.size(), 2u);
    EXPECT_EQ(audited[0].Path, "kept");
    EXPECT_EQ(audited[1].Type, "admin_api");
    EXPECT_NE(audited[1].Timestamp, base::TimePoint{}) << "Audit stamps a missing time";
    EXPECT_EQ(logSizeSeen, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(paths(GetActivityLog("", "", 0)), std::vector<std::string>{"kept"}) << "Audit alone keeps nothing";

    SetAuditSink({});
    record("upload", "bob", "unaudited");
    EXPECT_EQ(audited.size(), 2u);
}

TEST_F(ActivityLogTest, ResetEmptiesAWrappedLog) {
    for (int i = 0; i < 1001; ++i) record("upload", "bob", "old");
    ResetActivityLog();
    record("upload", "bob", "new");
    EXPECT_EQ(paths(GetActivityLog("", "", 0)), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace tessaline::api
