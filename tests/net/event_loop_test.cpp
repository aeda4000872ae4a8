// The run loop of the I/O threads: it runs what its context is given, ends
// when the context stops, and looks for the next event instead of sleeping
// while events follow closely, but no longer once its looks find nothing.
#include "net/event_loop.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tessaline::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(IdleSpinPolicy, LooksWhileLooksFindEventsAndStopsAfterMisses) {
    enum Step { kFound, kMissed, kSleptShort, kSleptLong };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool looks;
    };
    const auto limit = IdleSpinPolicy::kLookLimit;
    // Each sequence after a look that found an event.
    std::vector<Step> misses(IdleSpinPolicy::kMissesBeforeSleeping, kMissed);
    misses.insert(misses.begin(), kFound);
    std::vector<Step> oneShort = misses;
    oneShort.pop_back();
    std::vector<Step> missesThenFound = oneShort;
    missesThenFound.push_back(kFound);
    missesThenFound.push_back(kMissed);
    const Case cases[] = {
        {"an idle server sleeps at once", {}, false},
        {"after a look that found an event", {kFound}, true},
        {"fewer misses than the limit", oneShort, true},
        {"as many misses as the limit", misses, false},
        {"a find starts the count again", missesThenFound, true},
        {"a quick wake-up starts looking again", {kSleptShort}, true},
        {"a slow one does not", {kSleptLong}, false},
        {"long sleeps do not undo a find", {kFound, kSleptLong}, true},
    };
    for (const Case& c : cases) {
        IdleSpinPolicy policy;
        for (Step step : c.steps) {
            switch (step) {
            case kFound: policy.Found(); break;
            case kMissed: policy.Missed(); break;
            case kSleptShort: policy.Slept(limit / 2); break;
            case kSleptLong: policy.Slept(limit * 3); break;
            }
        }
        EXPECT_EQ(policy.ShouldLook(), c.looks) << c.name;
    }
}

TEST(EventLoop, RunsHandlersAndTimersAndEndsWhenOutOfWork) {
    asio::io_context io(1);
    std::vector<int> order;
    asio::steady_timer timer(io, 2ms);
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) order.push_back(2);
    });
    asio::post(io, [&] { order.push_back(1); });
    RunEventLoop(io);  // returns once the timer has fired: nothing is left
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EventLoop, EndsPromptlyWhenStoppedFromAnotherThread) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::thread loop([&] { RunEventLoop(io); });
    // Events close together keep the loop looking, not sleeping, when the
    // stop comes.
    for (int i = 0; i < 200; ++i) {
        asio::post(io, [&] { ran.fetch_add(1); });
        while (ran.load() <= i) std::this_thread::yield();
    }
    io.stop();
    loop.join();
    EXPECT_EQ(ran.load(), 200);
}

long voluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Each event is posted as soon as the one before has run, as a client on
// the same machine answers a reply: the loop thread catches nearly all of
// them without going to sleep, where io_context::run sleeps before each.
TEST(EventLoop, CatchesEventsThatFollowCloselyWithoutSleeping) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "needs two processors";
    constexpr int kRounds = 2000;
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    long switchesAtStart = 0;
    long switchesAtEnd = 0;
    std::thread loop([&] { RunEventLoop(io); });
    for (int i = 0; i < kRounds; ++i) {
        asio::post(io, [&, i] {
            if (i == 0) switchesAtStart = voluntarySwitches();
            if (i == kRounds - 1) switchesAtEnd = voluntarySwitches();
            ran.store(i + 1, std::memory_order_release);
        });
        while (ran.load(std::memory_order_acquire) <= i) {
        }
    }
    work.reset();
    loop.join();
    // Sleeping before each event would make it one switch a round.
    EXPECT_LT(switchesAtEnd - switchesAtStart, kRounds / 4);
}

}  // namespace
}  // namespace tessaline::net
