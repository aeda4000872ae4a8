#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ftpserver/deadline.hpp"

namespace tessaline::ftpserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far enough apart that a loaded machine cannot mistake one for the other.
constexpr auto kSoon = 20ms;
constexpr auto kLater = 400ms;
constexpr auto kNever = 1h;

class DeadlineTest : public ::testing::Test {
protected:
    // Runs the context until `fired` holds something or `limit` passes.
    void runUntilFired(std::chrono::steady_clock::duration limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fired.empty() && std::chrono::steady_clock::now() < end) {
            // A context that ran out of work stays stopped until restarted.
            io.restart();
            io.run_for(5ms);
        }
    }
    std::function<void()> record(std::string name) {
        return [this, name] { fired.push_back(name); };
    }

    asio::io_context io;
    std::vector<std::string> fired;
};

// Arming again replaces the deadline, whether it moves later or sooner;
// only the last action runs, once.
TEST_F(DeadlineTest, ArmingAgainReplacesTheDeadline) {
    {
        SCOPED_TRACE("moved later");
        Deadline d(io.get_executor());
        d.Arm(kSoon, record("first"));
        d.Arm(kLater, record("second"));
        const auto started = std::chrono::steady_clock::now();
        runUntilFired(10s);
        EXPECT_GE(std::chrono::steady_clock::now() - started, kLater - 5ms);
        EXPECT_EQ(fired, std::vector<std::string>{"second"});
        EXPECT_TRUE(d.Expired());
        d.Arm(kNever, record("third"));
        EXPECT_FALSE(d.Expired());
    }
    fired.clear();
    {
        SCOPED_TRACE("moved sooner");
        Deadline d(io.get_executor());
        d.Arm(kNever, record("first"));
        d.Arm(kSoon, record("second"));
        runUntilFired(10s);
        EXPECT_EQ(fired, std::vector<std::string>{"second"});
        EXPECT_TRUE(d.Expired());
    }
}

// A disarmed deadline never runs its action and lets go of what the action
// holds at once; destroying a deadline ends its pending wait.
TEST_F(DeadlineTest, DisarmingOrDestroyingRunsNothingAndKeepsNothing) {
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    Deadline d(io.get_executor());
    d.Arm(kSoon, [held, this] { fired.push_back("disarmed"); });
    held.reset();
    d.Disarm();
    EXPECT_TRUE(watch.expired());
    {
        Deadline gone(io.get_executor());
        gone.Arm(kSoon, record("destroyed"));
    }
    io.run_for(kLater);
    EXPECT_TRUE(fired.empty());
    EXPECT_FALSE(d.Expired());
    // Nothing is left waiting: the context runs out of work.
    d.Arm(kSoon, record("rearmed"));
    d.Disarm();
    io.restart();
    io.run();
    EXPECT_TRUE(fired.empty());
}

// What the action of an armed deadline keeps alive, even the deadline's
// own owner, is let go when its executor drops the pending handlers (a
// session still waiting when its service stops).
TEST(DeadlineOwnership, AnArmedActionDiesWithTheExecutorsHandlers) {
    struct Owner {
        explicit Owner(const asio::any_io_executor& ex) : d(ex) {}
        Deadline d;
    };
    auto io = std::make_unique<asio::io_context>();
    auto owner = std::make_shared<Owner>(io->get_executor());
    const std::weak_ptr<Owner> watch = owner;
    owner->d.Arm(kNever, [owner] {});
    owner->d.Arm(kLater, [owner] {});  // sooner: a second wait
    owner->d.Arm(kNever, [owner] {});  // later: the same wait
    owner.reset();
    EXPECT_FALSE(watch.expired());
    io.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessaline::ftpserver
