// The pool of threads for blocking calls: tasks run beside each other up to
// the limit, and no thread of the pool outlives it.
#include "net/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <latch>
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

}  // namespace
}  // namespace tessaline::net
