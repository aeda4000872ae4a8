// The keep-alive task's decisions, driven by a made-up clock.
#include "server/sftp_keepalive.hpp"

#include <gtest/gtest.h>

namespace tessaline::server {
namespace {

using namespace std::chrono_literals;
using Action = keepAliveTask::Action;

const ssh::TimePoint t0{};

TEST(KeepAliveTask, ProbesEveryIntervalAndAnyAnswerResetsTheFailures) {
    keepAliveTask task(KeepAliveSettings{}, t0);
    EXPECT_EQ(task.NextTurn(), t0 + 30s);
    EXPECT_EQ(task.Turn(t0 + 29s, 0), Action::None);
    EXPECT_EQ(task.Turn(t0 + 30s, 0), Action::Probe);
    EXPECT_EQ(task.NextTurn(), t0 + 45s);
    EXPECT_EQ(task.Turn(t0 + 31s, 1), Action::None);  // answered
    EXPECT_EQ(task.NextTurn(), t0 + 60s);

    // Two unanswered probes, then an answer: the count starts again.
    EXPECT_EQ(task.Turn(t0 + 60s, 1), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 75s, 1), Action::None);
    EXPECT_EQ(task.Turn(t0 + 90s, 1), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 105s, 1), Action::None);
    EXPECT_EQ(task.Turn(t0 + 120s, 1), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 121s, 2), Action::None);
    EXPECT_EQ(task.Turn(t0 + 150s, 2), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 165s, 2), Action::None);
    EXPECT_EQ(task.Turn(t0 + 180s, 2), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 195s, 2), Action::None);
    EXPECT_EQ(task.Turn(t0 + 210s, 2), Action::Probe);
    EXPECT_EQ(task.Turn(t0 + 224s, 2), Action::None);
    EXPECT_EQ(task.Turn(t0 + 225s, 2), Action::Close);
}

TEST(KeepAliveTask, ASilentClientIsDroppedAtTheThirdMissedAnswer) {
    // The client answers everything until it goes silent at `silentFrom`;
    // the loop turns whenever the task asks to.
    for (auto silentFrom : {31s, 45s, 59s, 60s, 61s}) {
        SCOPED_TRACE(silentFrom.count());
        keepAliveTask task(KeepAliveSettings{}, t0);
        uint64_t packets = 0;
        ssh::TimePoint now = t0;
        std::optional<ssh::TimePoint> closedAt;
        while (!closedAt && now < t0 + 1000s) {
            now = task.NextTurn();
            // An answering client's reply arrives a moment after a probe.
            const Action action = task.Turn(now, packets);
            if (action == Action::Close) closedAt = now;
            if (action == Action::Probe && now < t0 + silentFrom) {
                ++packets;
                task.Turn(now + 1ms, packets);
            }
        }
        ASSERT_TRUE(closedAt);
        const auto silence = *closedAt - (t0 + silentFrom);
        EXPECT_GE(silence, 75s);
        EXPECT_LE(silence, 105s);
    }
}

}  // namespace
}  // namespace tessaline::server
