#include "sessions/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/format.hpp"

namespace tessaline::sessions {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test says so.
struct ManualClock {
    base::TimePoint t = base::TimePoint(1'700'000'000'000'000'000ns);
    Registry::NowFunc func() {
        return [this] { return t; };
    }
};

std::vector<std::string> ids(const std::vector<SessionInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
}

TEST(Registry, RegisterStoresTheSessionUnderAFreshID) {
    ManualClock clock;
    Registry reg(clock.func());
    const std::string a = reg.Register("ftp", "alice", "10.0.0.1");
    const std::string b = reg.Register("sftp", "bob", "10.0.0.2");

    // "sess-", the clock in nanoseconds, "-" and a counter that grows by one.
    const std::string prefix = "sess-1700000000000000000-";
    ASSERT_TRUE(a.starts_with(prefix)) << a;
    ASSERT_TRUE(b.starts_with(prefix)) << b;
    const std::string na = a.substr(prefix.size()), nb = b.substr(prefix.size());
    ASSERT_TRUE(!na.empty() && na.find_first_not_of("0123456789") == std::string::npos) << a;
    EXPECT_EQ(nb, std::to_string(std::stoull(na) + 1));

    const auto list = reg.List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, a);
    EXPECT_EQ(list[0].User, "alice");
    EXPECT_EQ(list[0].Protocol, "ftp");
    EXPECT_EQ(list[0].Remote, "10.0.0.1");
    EXPECT_EQ(list[0].StartedAt, clock.t);

    reg.Unregister(a);
    reg.Unregister("sess-0-0");  // unknown: ignored
    EXPECT_EQ(ids(reg.List()), std::vector<std::string>{b});
}

TEST(Registry, ListIsOldestFirstWithEqualTimesInIDByteOrder) {
    ManualClock clock;
    Registry reg(clock.func());
    clock.t += 5s;
    const std::string late = reg.Register("ftp", "u", "h");
    clock.t -= 3s;
    std::vector<std::string> sameTime;
    // Enough IDs at one time that counters of different lengths meet
    // ("...-9" sorts after "...-10" in byte order).
    for (int i = 0; i < 12; ++i) sameTime.push_back(reg.Register("ftp", "u", "h"));
    clock.t -= 1s;
    const std::string early = reg.Register("ftp", "u", "h");

    std::sort(sameTime.begin(), sameTime.end());
    std::vector<std::string> want{early};
    want.insert(want.end(), sameTime.begin(), sameTime.end());
    want.push_back(late);
    EXPECT_EQ(ids(reg.List()), want);
}

TEST(Registry, KillClosesAndForgetsOnlyClosableSessions) {
    Registry reg;
    int closed = 0;
    const std::string closable = reg.Register("ftp", "alice", "h", [&] {
        ++closed;
        return base::Error();
    });
    const std::string plain = reg.Register("ftp", "alice", "h");
    const std::string failing =
        reg.Register("ftp", "alice", "h", [] { return base::Error("close tcp: broken pipe"); });

    EXPECT_EQ(reg.Kill("sess-1-1").message(), "session sess-1-1 not found or not closable");
    EXPECT_EQ(reg.Kill(plain).message(), base::format("session %s not found or not closable", plain));
    EXPECT_EQ(reg.Kill(failing).message(), "close tcp: broken pipe");
    EXPECT_TRUE(reg.Kill(closable).ok());
    EXPECT_EQ(closed, 1);

    auto left = ids(reg.List());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want{plain, failing};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    // Killed sessions are gone for good.
    EXPECT_FALSE(reg.Kill(closable).ok());
    EXPECT_EQ(closed, 1);
}

TEST(Registry, ClosersMayUnregisterTheirOwnSession) {
    Registry reg;
    std::string id;
    id = reg.Register("sftp", "alice", "h", [&] {
        reg.Unregister(id);  // what a connection's clean-up does
        return base::Error();
    });
    EXPECT_TRUE(reg.Kill(id).ok());
    EXPECT_TRUE(reg.List().empty());
}

TEST(Registry, KillByUserMatchesTheExactNameAndCarriesOnAfterFailures) {
    Registry reg;
    std::vector<std::string> closedIDs;
    auto closerFor = [&](const std::string& tag) {
        return [&closedIDs, tag] {
            closedIDs.push_back(tag);
            return base::Error();
        };
    };
    reg.Register("ftp", "alice", "h", [] { return base::Error("refused"); });
    reg.Register("ftp", "alice", "h", closerFor("alice-1"));
    reg.Register("sftp", "alice", "h", closerFor("alice-2"));
    reg.Register("ftp", "Alice", "h", closerFor("Alice"));
    reg.Register("ftp", "alice2", "h", closerFor("alice2"));

    reg.KillByUser("alice");

    std::sort(closedIDs.begin(), closedIDs.end());
    EXPECT_EQ(closedIDs, (std::vector<std::string>{"alice-1", "alice-2"}));
    std::vector<std::string> users;
    for (const auto& s : reg.List()) users.push_back(s.User);
    std::sort(users.begin(), users.end());
    // The session whose closer failed stays.
    EXPECT_EQ(users, (std::vector<std::string>{"Alice", "alice", "alice2"}));
}

TEST(Registry, JSONFormKeepsKeyOrderAndALocalTimestamp) {
    const SessionInfo s{"sess-1-2", "alice", "ftps", "::1",
                        base::TimePoint(1'700'000'000'123'456'700ns)};
    const base::OrderedJson j = s;
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "protocol", "remote", "started_at"}));
    EXPECT_EQ(j["remote"], "::1");
    const std::string started = j["started_at"];
    EXPECT_EQ(started, base::formatRFC3339Nano(s.StartedAt, false));
    EXPECT_NE(started.find(".1234567"), std::string::npos) << started;
    EXPECT_EQ(base::parseRFC3339(started), s.StartedAt);
}

TEST(Registry, ProcessWideFunctionsShareOneRegistry) {
    bool closed = false;
    const std::string id = Register("sftp", "carol", "127.0.0.1", [&] {
        closed = true;
        return base::Error();
    });
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(registry().List().front().ID, id);
    KillByUser("carol");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(List().empty());
    Unregister(id);
}

}  // namespace
}  // namespace tessaline::sessions
