// Background threads that clean up after themselves: unlike TaskGroup,
// nothing is kept of a task once it has returned, so a server that starts a
// thread for each of many connections holds only the running ones. wait()
// returns once every task started so far has returned. A task must not be
// the one to destroy the group: the destructor waits for every task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::base {

class DetachedTasks {
public:
    DetachedTasks() : state_(std::make_shared<State>()) {}
    DetachedTasks(const DetachedTasks&) = delete;
    DetachedTasks& operator=(const DetachedTasks&) = delete;
    ~DetachedTasks() { wait(); }

    void go(std::function<void()> task) {
        {
            std::lock_guard lock(state_->mu);
            ++state_->running;
        }
        // The thread shares the counter, so the group may go away as soon as
        // wait() has seen the count reach zero.
        std::thread([state = state_, task = std::move(task)]() mutable {
            task();
            task = nullptr;
            std::lock_guard lock(state->mu);
            if (--state->running == 0) state->idle.notify_all();
        }).detach();
    }

    void wait() {
        std::unique_lock lock(state_->mu);
        state_->idle.wait(lock, [this] { return state_->running == 0; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::base
