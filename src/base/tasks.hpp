// A one-shot completion signal and a group of background threads that can
// be waited for together.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace tessaline::base {

// Fires once; every waiter, past or future, sees it fired.
class Signal {
public:
    void fire();
    bool fired() const;
    void wait() const;
    // Waits until the signal fires or `ctx` ends; true when it fired.
    bool waitOrDone(const ContextPtr& ctx) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    bool fired_ = false;
};

// Background tasks on their own threads; wait() joins them all.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    void go(std::function<void()> task);
    // Returns once every task started so far has returned.
    void wait();

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

}  // namespace tessaline::base
