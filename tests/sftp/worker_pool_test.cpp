// The shared pool: every task runs, follow-up tasks stay on their thread
// unless others are already waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sftp/worker_pool.hpp"

namespace tessaline::sftp {
namespace {

TEST(WorkerPoolTest, RunsEveryTaskIncludingFollowUpsBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 50; ++i) {
            pool.Submit([&pool, &ran] {
                ++ran;
                // Two follow-ups each: the second cannot take the first's
                // place on this thread and goes through the queue.
                pool.Submit([&ran] { ++ran; });
                pool.Submit([&ran] { ++ran; });
            });
        }
    }
    EXPECT_EQ(ran.load(), 150);
}

TEST(WorkerPoolTest, FollowUpRunsOnTheSubmittingThread) {
    std::thread::id first;
    std::thread::id followUp;
    std::latch done(1);
    {
        WorkerPool pool(4);
        pool.Submit([&] {
            first = std::this_thread::get_id();
            pool.Submit([&] {
                followUp = std::this_thread::get_id();
                done.count_down();
            });
        });
        done.wait();
    }
    EXPECT_EQ(followUp, first);
}

TEST(WorkerPoolTest, FollowUpWaitsBehindTasksAlreadyQueued) {
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard lock(mu);
        order.emplace_back(what);
    };
    {
        WorkerPool pool(1);
        std::latch queued(1);
        pool.Submit([&] {
            // The only thread is busy here, so "queued" waits in the queue.
            queued.wait();
            note("first");
            pool.Submit([&] { note("follow-up"); });
        });
        pool.Submit([&] { note("queued"); });
        queued.count_down();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "queued", "follow-up"}));
}

}  // namespace
}  // namespace tessaline::sftp
