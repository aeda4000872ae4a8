// The pool of threads for blocking calls: tasks run beside each other up to
// the limit, no thread of the pool outlives it, and a short call's caller
// gets its answer on its own thread whether or not it waited it out.
#include "net/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessaline::net {
namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel lists them.
int threadCount() {
    // A sanitizer runtime may start a thread of its own when the program
    // creates its first one; one thread made and ended first keeps that
    // out of the counts.
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    DIR* dir = ::opendir("/proc/self/task");
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

TEST(BlockingPool, RunsTasksSideBySideAndLeavesNoThreadBehind) {
    const int before = threadCount();
    {
        BlockingPool pool(8, 30s);
        // Eight tasks that can only finish together need eight threads.
        std::latch together(8);
        std::atomic<int> done{0};
        for (int i = 0; i < 8; ++i)
            pool.Submit([&] {
                together.arrive_and_wait();
                ++done;
            });
        together.wait();
    }
    EXPECT_EQ(threadCount(), before);
}

TEST(BlockingPool, ThreadsThatEndedIdleAreJoined) {
    const int before = threadCount();
    {
        BlockingPool pool(4, 1ms);
        for (int round = 0; round < 20; ++round) {
            std::latch ran(1);
            pool.Submit([&] { ran.count_down(); });
            ran.wait();
        }
    }
    EXPECT_EQ(threadCount(), before);
}

TEST(BlockingPool, QueuedTasksWaitForAFreeThread) {
    BlockingPool pool(1, 30s);
    std::latch release(1);
    std::atomic<int> order{0};
    int first = 0, second = 0;
    std::latch finished(2);
    pool.Submit([&] {
        release.wait();
        first = ++order;
        finished.count_down();
    });
    pool.Submit([&] {
        second = ++order;
        finished.count_down();
    });
    release.count_down();
    finished.wait();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

// What a coroutine on one io_context thread saw of a RunShort call.
struct ShortCallSeen {
    std::string answer;
    std::string thrown;
    bool sameThread = false;   // resumed on the thread that awaited
    bool othersRan = false;    // the executor ran another handler meanwhile
};

// Awaits `call` through RunShort on a fresh io_context, with another
// handler posted right before; `release` (when given) lets the call finish
// once that handler has run, which it can only do while the caller is
// suspended.
template <typename F>
ShortCallSeen awaitShort(BlockingPool& pool, F call, std::latch* release = nullptr) {
    boost::asio::io_context io;
    ShortCallSeen seen;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            const auto thread = std::this_thread::get_id();
            boost::asio::post(io, [ran, release] {
                ran->store(true);
                if (release) release->count_down();
            });
            try {
                seen.answer = *co_await pool.RunShort(std::move(call));
            } catch (const std::exception& e) {
                seen.thrown = e.what();
            }
            seen.sameThread = std::this_thread::get_id() == thread;
            seen.othersRan = ran->load();
        },
        boost::asio::detached);
    io.run();
    return seen;
}

TEST(BlockingPool, AShortCallAnswersWithoutLettingTheExecutorRunOthers) {
    BlockingPool pool(4, 30s);
    // A thread of the pool already waiting, so that the call is quick.
    std::latch warm(1);
    pool.Submit([&] { warm.count_down(); });
    warm.wait();
    // Whether the pool's thread gets a processor within the wait is up to
    // the machine: of many calls, some must answer within it.
    int answeredWithin = 0;
    for (int call = 0; call < 100 && answeredWithin < 3; ++call) {
        const ShortCallSeen seen = awaitShort(pool, [] { return std::make_unique<std::string>("listed"); });
        EXPECT_EQ(seen.answer, "listed");
        EXPECT_TRUE(seen.sameThread);
        if (!seen.othersRan) ++answeredWithin;
    }
    EXPECT_EQ(answeredWithin, 3);
}

TEST(BlockingPool, ALongCallResumesItsCallerThroughTheExecutor) {
    BlockingPool pool(4, 30s);
    // The call can only end after the executor ran the handler posted
    // before it: the caller must have stopped waiting and suspended.
    std::latch release(1);
    const ShortCallSeen seen = awaitShort(
        pool,
        [&] {
            release.wait();
            return std::make_unique<std::string>("stored");
        },
        &release);
    EXPECT_EQ(seen.answer, "stored");
    EXPECT_TRUE(seen.sameThread);
    EXPECT_TRUE(seen.othersRan);
}

TEST(BlockingPool, AShortCallsExceptionReachesItsCaller) {
    BlockingPool pool(4, 30s);
    std::latch release(1);
    for (std::latch* wait : {static_cast<std::latch*>(nullptr), &release}) {
        const ShortCallSeen seen = awaitShort(
            pool,
            [wait]() -> std::unique_ptr<std::string> {
                if (wait) wait->wait();
                throw std::runtime_error("disk gone");
            },
            wait);
        EXPECT_EQ(seen.thrown, "disk gone") << (wait ? "after suspending" : "while waiting");
    }
}

}  // namespace
}  // namespace tessaline::net
