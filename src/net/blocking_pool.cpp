#include "net/blocking_pool.hpp"

#include <thread>

namespace tessaline::net {

BlockingPool::BlockingPool(size_t maxThreads_, base::Duration idleLimit_)
    : maxThreads(maxThreads_), idleLimit(idleLimit_) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mu);
    stopping = true;
    wake.notify_all();
    finished.wait(lock, [this] { return threads == 0; });
}

void BlockingPool::Submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mu);
        queue.push_back(std::move(task));
        // Each idle thread takes one queued task.
        if (queue.size() > idle) {
            if (threads < maxThreads) {
                ++threads;
                // Threads are detached and counted: the destructor waits for
                // the count to reach zero.
                std::thread([this] { worker(); }).detach();
            }
            return;
        }
    }
    // Woken after the lock is free, the thread need not wait for it again.
    wake.notify_one();
}

void BlockingPool::worker() {
    std::unique_lock lock(mu);
    for (;;) {
        if (!queue.empty()) {
            auto task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // drop what the task holds before sleeping
            lock.lock();
            continue;
        }
        if (stopping) break;
        ++idle;
        const bool woken = wake.wait_for(lock, idleLimit, [this] { return !queue.empty() || stopping; });
        --idle;
        if (!woken) break;
    }
    --threads;
    finished.notify_all();
}

}  // namespace tessaline::net
