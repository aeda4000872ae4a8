#include "base/tasks.hpp"

namespace tessaline::base {

void Signal::fire() {
    // Notifying under the lock: a waiter may destroy the signal as soon as
    // it sees it fired, and it cannot see that before the lock is released.
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
}

bool Signal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

void Signal::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
}

bool Signal::waitOrDone(const ContextPtr& ctx) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx->token(), [this] { return fired_; });
    return fired_;
}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::go(std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
}

void TaskGroup::wait() {
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(mu_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& t : batch) t.join();
    }
}

}  // namespace tessaline::base
