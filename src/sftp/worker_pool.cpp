#include "sftp/worker_pool.hpp"

#include <utility>

namespace tessaline::sftp {

namespace {
// The pool and worker of the calling thread, when it is a pool's worker.
thread_local const void* currentPool = nullptr;
thread_local void* currentWorker = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        threads_.emplace_back([this, w = workers_.back().get()] { run(*w); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    for (auto& w : workers_) w->wake.notify_one();
    for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
    auto* caller = currentPool == this ? static_cast<Worker*>(currentWorker) : nullptr;
    Worker* handed = nullptr;
    {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) {
            // Earlier tasks are waiting: this one waits behind them.
            tasks_.push_back(std::move(task));
        } else if (caller != nullptr && !caller->next) {
            // Submitted by a running task: its thread runs it next.
            caller->next = std::move(task);
        } else if (!idle_.empty()) {
            handed = idle_.back();
            idle_.pop_back();
            handed->task = std::move(task);
        } else {
            tasks_.push_back(std::move(task));
        }
    }
    if (handed != nullptr) handed->wake.notify_one();
}

void WorkerPool::run(Worker& self) {
    currentPool = this;
    currentWorker = &self;
    std::unique_lock lock(mu_);
    for (;;) {
        std::function<void()> task;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return self.task != nullptr || stopping_; });
            if (!self.task) {
                // Woken for the shutdown: leave the idle list, then run
                // what is still queued.
                std::erase(idle_, &self);
                continue;
            }
            task = std::exchange(self.task, nullptr);
        }
        lock.unlock();
        task();
        while (self.next) std::exchange(self.next, nullptr)();
        lock.lock();
    }
}

}  // namespace tessaline::sftp
