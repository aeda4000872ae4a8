#include "api/stats.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/activity.hpp"
#include "base/log.hpp"
#include "events/stream.hpp"
#include "security/refusal.hpp"

namespace tessaline::api {
namespace {

using namespace std::chrono_literals;

// Stands in for the trigger engine to see what gets published.
class PublishedEvents : public events::PublishedEventSink {
public:
    void Offer(const events::Event& event) override {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
    std::vector<events::Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<events::Event> events_;
};

const char* const kCounterKeys[] = {"active_sessions", "total_uploads",    "total_downloads", "total_deletes",
                                    "total_renames",   "total_mkdirs",     "total_errors",    "total_bytes_up",
                                    "total_bytes_down", "ftp_sessions",    "ftps_sessions",   "sftp_sessions"};

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStats();
        ResetActivityLog();
        events::SetCurrentTriggerEngine(published_);
    }
    void TearDown() override { events::SetCurrentTriggerEngine(nullptr); }

    // The counters that are not 0.
    static std::map<std::string, int64_t> nonZeroCounters() {
        std::map<std::string, int64_t> out;
        const auto view = GetStats();
        for (const char* key : kCounterKeys)
            if (view[key].get<int64_t>() != 0) out[key] = view[key].get<int64_t>();
        return out;
    }

    std::shared_ptr<PublishedEvents> published_ = std::make_shared<PublishedEvents>();
};

TEST_F(StatsTest, ViewHasTheSeventeenKeys) {
    const auto view = GetStats();
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"uptime", "started_at", "active_sessions", "total_uploads",
                                              "total_downloads", "total_deletes", "total_renames", "total_mkdirs",
                                              "total_errors", "total_bytes_up", "total_bytes_down", "ftp_sessions",
                                              "ftps_sessions", "sftp_sessions", "recent_events", "blocked_ips",
                                              "blocked_users"}));
}

TEST_F(StatsTest, EachFileEventMovesItsOwnCounters) {
    const struct {
        const char* type;
        std::map<std::string, int64_t> counters;
        const char* status;
    } cases[] = {
        {"upload", {{"total_uploads", 1}, {"total_bytes_up", 100}}, "success"},
        {"download", {{"total_downloads", 1}, {"total_bytes_down", 100}}, "success"},
        {"delete", {{"total_deletes", 1}}, "success"},
        {"rename", {{"total_renames", 1}}, "success"},
        {"mkdir", {{"total_mkdirs", 1}}, "success"},
        {"error", {{"total_errors", 1}}, "failed"},
        {"Upload", {}, "success"},
    };
    for (const auto& c : cases) {
        ResetStats();
        ResetActivityLog();
        RecordEvent(c.type, "bob", "a.txt", "", 100, "ftp", {}, "10.0.0.1", "sess-1-1");
        EXPECT_EQ(nonZeroCounters(), c.counters) << c.type;
        const auto recent = GetStats()["recent_events"];
        ASSERT_EQ(recent.size(), 1u) << c.type;
        EXPECT_EQ(recent[0]["type"], c.type);
        const auto activity = GetActivityLog("", "", 0);
        ASSERT_EQ(activity.size(), 1u) << c.type;
        EXPECT_EQ(activity[0].Status, c.status) << c.type;
        EXPECT_EQ(activity[0].IP, "10.0.0.1");
        EXPECT_EQ(activity[0].Session, "sess-1-1");
    }
    EXPECT_TRUE(published_->events().empty()) << "RecordEvent leaves publishing to its caller";
}

TEST_F(StatsTest, RecentEventsKeepTheNewest200OldestFirst) {
    for (int i = 0; i < 201; ++i) RecordEvent("upload", "bob", "f" + std::to_string(i), "", 10, "sftp", {}, "", "");
    const auto view = GetStats();
    const auto& recent = view["recent_events"];
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front()["path"], "f1");
    EXPECT_EQ(recent[1]["path"], "f2");
    EXPECT_EQ(recent.back()["path"], "f200");
    EXPECT_EQ(view["total_uploads"], 201);
    EXPECT_EQ(view["total_bytes_up"], 2010);

    // A second wrap keeps the order.
    for (int i = 201; i < 450; ++i) RecordEvent("upload", "bob", "f" + std::to_string(i), "", 10, "sftp", {}, "", "");
    const auto later = GetStats()["recent_events"];
    EXPECT_EQ(later.front()["path"], "f250");
    EXPECT_EQ(later.back()["path"], "f449");
}

TEST_F(StatsTest, AFailedOperationIsAnErrorEntryAndAFailedActivity) {
    base::CapturedLog log;
    RecordFailureFrom("download", "bob", "a.txt", "sftp", "10.0.0.1", "sess-1-2",
                      base::Error("file does not exist"));

    const auto activity = GetActivityLog("", "", 0);
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].Type, "download");
    EXPECT_EQ(activity[0].Status, "failed");
    EXPECT_EQ(activity[0].Error, "file does not exist");
    EXPECT_EQ(activity[0].Path, "a.txt");
    EXPECT_EQ(activity[0].Session, "sess-1-2");

    const auto view = GetStats();
    ASSERT_EQ(view["recent_events"].size(), 1u);
    const auto& entry = view["recent_events"][0];
    EXPECT_EQ(entry["type"], "error");
    EXPECT_EQ(entry["dest"], "download");
    EXPECT_EQ(entry["path"], "a.txt");
    EXPECT_EQ(view["total_errors"], 1);
    EXPECT_TRUE(published_->events().empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  R"([WARN] user "bob" download "a.txt" failed: file does not exist)"});
}

TEST_F(StatsTest, SessionEvents) {
    const struct {
        const char* type;
        const char* logLine;
        bool published;
        int64_t errors;
        const char* status;
    } cases[] = {
        {"login", R"([INFO] SFTP user "bob" signed in from 10.0.0.9)", true, 0, "success"},
        {"logout", R"([INFO] SFTP user "bob" signed out (10.0.0.9))", true, 0, "success"},
        {"login_failed", R"([WARN] SFTP sign-in failed for "bob" from 10.0.0.9)", false, 1, "failed"},
    };
    for (const auto& c : cases) {
        ResetStats();
        ResetActivityLog();
        published_ = std::make_shared<PublishedEvents>();
        events::SetCurrentTriggerEngine(published_);
        base::CapturedLog log;

        RecordSessionID(c.type, "bob", "sftp", "10.0.0.9", "sess-5-6");

        EXPECT_EQ(log.messages(), std::vector<std::string>{c.logLine});
        const auto view = GetStats();
        EXPECT_EQ(view["total_errors"], c.errors) << c.type;
        ASSERT_EQ(view["recent_events"].size(), 1u);
        const auto& entry = view["recent_events"][0];
        EXPECT_EQ(entry["type"], c.type);
        EXPECT_EQ(entry["path"], "10.0.0.9") << "the address goes into the path";
        EXPECT_EQ(entry["protocol"], "sftp");

        const auto activity = GetActivityLog("", "", 0);
        ASSERT_EQ(activity.size(), 1u);
        EXPECT_EQ(activity[0].Status, c.status);
        EXPECT_EQ(activity[0].IP, "10.0.0.9");
        EXPECT_EQ(activity[0].Path, "");
        EXPECT_EQ(activity[0].Session, "sess-5-6");

        const auto events = published_->events();
        ASSERT_EQ(events.size(), c.published ? 1u : 0u) << c.type;
        if (c.published) {
            EXPECT_EQ(events[0].Type, c.type);
            EXPECT_EQ(events[0].Path, "10.0.0.9");
            EXPECT_EQ(events[0].Timestamp, activity[0].Timestamp);
        }
    }
}

TEST_F(StatsTest, RefusedConnectionsAreRecordedThroughTheFilterHook) {
    base::CapturedLog log;
    security::LogRefusal("FTPS", "192.0.2.77", security::kRefusedTooMany);

    const auto activity = GetActivityLog("", "", 0);
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].Type, "connection_refused");
    EXPECT_EQ(activity[0].Protocol, "ftps");
    EXPECT_EQ(activity[0].IP, "192.0.2.77");
    EXPECT_EQ(activity[0].Error, "too many connections");
    EXPECT_EQ(activity[0].Status, "failed");

    const auto view = GetStats();
    ASSERT_EQ(view["recent_events"].size(), 1u);
    auto entry = view["recent_events"][0];
    entry.erase("ts");
    EXPECT_EQ(base::encodeJSON(entry),
              R"({"type":"connection_refused","user":"","path":"192.0.2.77","dest":"too many connections","protocol":"ftps"})");
    EXPECT_EQ(view["total_errors"], 0);
}

TEST_F(StatsTest, SessionCountsFollowTheProtocol) {
    for (const char* protocol : {"ftp", "ftps", "sftp", "sftp", "api", "FTP"}) UpdateSessionCount(protocol, 1);
    UpdateSessionCount("sftp", -1);
    EXPECT_EQ(nonZeroCounters(), (std::map<std::string, int64_t>{
                                     {"active_sessions", 5}, {"ftp_sessions", 1}, {"ftps_sessions", 1},
                                     {"sftp_sessions", 1}}));
}

std::string address(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST_F(StatsTest, AFullBlockedMapDropsTheBlockThatEndsFirst) {
    const base::TimePoint now = base::now();
    // Listed in an order unrelated to their end times.
    for (int i = 0; i < 1024; ++i) RecordBlockedIP(address(i), now + std::chrono::minutes(10 + (i * 7) % 1024));
    const int endsFirst = 0;  // (i * 7) % 1024 == 0 only for i == 0
    RecordBlockedIP("192.0.2.1", now + 1h);

    const auto blocked = GetStats()["blocked_ips"];
    EXPECT_EQ(blocked.size(), 1024u);
    EXPECT_FALSE(blocked.contains(address(endsFirst)));
    EXPECT_TRUE(blocked.contains(address(1)));
    EXPECT_TRUE(blocked.contains("192.0.2.1"));
}

TEST_F(StatsTest, AFullBlockedMapDropsEndedBlocksFirst) {
    const base::TimePoint now = base::now();
    for (int i = 0; i < 1000; ++i) RecordBlockedUser("user" + std::to_string(i), now + 1h + std::chrono::seconds(i));
    for (int i = 0; i < 24; ++i) RecordBlockedUser("ended" + std::to_string(i), now - 1h);
    RecordBlockedUser("newcomer", now + 2h);

    const auto view = GetStats();
    const auto& users = view["blocked_users"];
    EXPECT_EQ(users.size(), 1001u) << "every running block is kept";
    EXPECT_TRUE(users.contains("user0"));
    EXPECT_TRUE(users.contains("newcomer"));
    EXPECT_FALSE(users.contains("ended0"));
    EXPECT_TRUE(view["blocked_ips"].empty());
}

TEST_F(StatsTest, BlockedViewShowsRunningBlocksUntilCleared) {
    const base::TimePoint until = *base::parseRFC3339("2199-01-02T03:04:05.5Z");
    RecordBlockedIP("10.1.1.1", until);
    RecordBlockedIP("10.2.2.2", base::now() - 1s);
    RecordBlockedUser("bob|10.1.1.1", until);

    auto view = GetStats();
    EXPECT_EQ(view["blocked_ips"].size(), 1u);
    EXPECT_EQ(base::parseRFC3339(view["blocked_ips"]["10.1.1.1"].get<std::string>()), until);
    EXPECT_TRUE(view["blocked_users"].contains("bob|10.1.1.1"));

    ClearBlockedIP("10.1.1.1");
    ClearBlockedUser("bob|10.1.1.1");
    view = GetStats();
    EXPECT_TRUE(view["blocked_ips"].empty());
    EXPECT_TRUE(view["blocked_users"].empty());
}

TEST_F(StatsTest, ConcurrentRecordingLosesNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                RecordEvent("upload", "user" + std::to_string(t), "f", "", 3, "ftp", {}, "", "");
                RecordSessionID("login_failed", "user", "sftp", "10.0.0.1", "");
                UpdateSessionCount("ftp", 1);
                RecordBlockedIP(address(t * kPerThread + i), base::now() + 1h);
                if (i % 50 == 0) (void)GetStats();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto view = GetStats();
    EXPECT_EQ(view["total_uploads"], kThreads * kPerThread);
    EXPECT_EQ(view["total_bytes_up"], 3 * kThreads * kPerThread);
    EXPECT_EQ(view["total_errors"], kThreads * kPerThread);
    EXPECT_EQ(view["active_sessions"], kThreads * kPerThread);
    EXPECT_EQ(view["recent_events"].size(), kRecentEventsCapacity);
    EXPECT_EQ(view["blocked_ips"].size(), kMaxBlockedEntries);
    EXPECT_EQ(GetActivityLog("", "", 500).size(), 500u);
}

TEST_F(StatsTest, ResetStartsAfresh) {
    RecordEvent("upload", "bob", "a", "", 5, "ftp", {}, "", "");
    RecordSessionID("login_failed", "bob", "ftp", "10.0.0.1", "");
    UpdateSessionCount("ftp", 1);
    RecordBlockedIP("10.0.0.1", base::now() + 1h);
    RecordBlockedUser("bob", base::now() + 1h);

    ResetStats();
    const auto view = GetStats();
    EXPECT_EQ(nonZeroCounters(), (std::map<std::string, int64_t>{}));
    EXPECT_TRUE(view["recent_events"].empty());
    EXPECT_TRUE(view["blocked_ips"].empty());
    EXPECT_TRUE(view["blocked_users"].empty());
    EXPECT_TRUE(base::parseRFC3339(view["started_at"].get<std::string>()).has_value());
}

}  // namespace
}  // namespace tessaline::api
