#include "window/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tessaline::window {
namespace {

// Turns the default main context, as the GTK thread does, until `done`
// (which other threads bring about, so the loop never blocks).
void turnUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(MainThreadAnswers, AWorkerGetsTheAnswerGivenOnTheMainThread) {
    MainThreadAnswers answers;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> ranOnMain{false};
    auto worker = std::async(std::launch::async, [&] {
        return answers.ask([&](MainThreadAnswers::Reply reply) {
            ranOnMain = std::this_thread::get_id() == mainThread;
            // Answered later, as a dialog does; only the first answer counts.
            runOnMainThread([reply] {
                reply(std::string("/home/user/share"));
                reply(std::string("/ignored"));
            });
        });
    });
    turnUntil([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto answer = worker.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "/home/user/share");
    EXPECT_TRUE(ranOnMain);
}

TEST(MainThreadAnswers, CloseReleasesWaitingAndLaterAsks) {
    MainThreadAnswers answers;
    std::atomic<bool> begun{false};
    MainThreadAnswers::Reply kept;
    auto worker = std::async(std::launch::async, [&] {
        return answers.ask([&](MainThreadAnswers::Reply reply) {
            kept = reply;  // never answered before the close
            begun = true;
        });
    });
    turnUntil([&] { return begun.load(); });
    answers.close();
    const auto answer = worker.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), "the window is closing");
    kept(std::string("/too/late"));  // harmless after the close

    const auto later = answers.ask([](MainThreadAnswers::Reply) { FAIL() << "a closed object starts nothing"; });
    ASSERT_FALSE(later.has_value());
    // Nothing was posted: the loop has no work left.
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(MainThread, PostedWorkRunsLaterInOrder) {
    std::vector<int> order;
    runOnMainThread([&] { order.push_back(1); });
    runOnMainThread([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    turnUntil([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tessaline::window
