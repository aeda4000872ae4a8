#include "net/blocking_pool.hpp"

namespace tessaline::net {

BlockingPool::BlockingPool(size_t maxThreads_, base::Duration idleLimit_)
    : maxThreads(maxThreads_), idleLimit(idleLimit_) {}

BlockingPool::~BlockingPool() {
    std::unordered_map<std::thread::id, std::thread> remaining;
    {
        std::unique_lock lock(mu);
        stopping = true;
        wake.notify_all();
        finished.wait(lock, [this] { return threads == 0; });
        remaining = std::move(workers);
    }
    for (auto& [id, thread] : remaining) thread.join();
}

std::vector<std::thread> BlockingPool::takeEndedLocked() {
    std::vector<std::thread> taken;
    for (const auto id : ended) {
        auto it = workers.find(id);
        taken.push_back(std::move(it->second));
        workers.erase(it);
    }
    ended.clear();
    return taken;
}

void BlockingPool::Submit(std::move_only_function<void()> task) {
    std::vector<std::thread> endedThreads;
    bool wakeIdle = false;
    {
        std::lock_guard lock(mu);
        endedThreads = takeEndedLocked();
        queue.push_back(std::move(task));
        // Each idle thread takes one queued task.
        if (queue.size() <= idle) {
            wakeIdle = true;
        } else if (threads < maxThreads) {
            ++threads;
            std::thread thread([this] { worker(); });
            workers.emplace(thread.get_id(), std::move(thread));
        }
    }
    // Woken after the lock is free, the thread need not wait for it again.
    if (wakeIdle) wake.notify_one();
    for (auto& thread : endedThreads) thread.join();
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
    // Joined by the next Submit or by the destructor.
    ended.push_back(std::this_thread::get_id());
    finished.notify_all();
}

}  // namespace tessaline::net
