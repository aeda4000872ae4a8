// A fixed set of threads that run submitted tasks in submission order. The
// SFTP channels of a service share one pool, so the number of threads doing
// file work stays bounded however many channels are open.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaline::sftp {

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    // Runs the tasks still queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Tasks must not throw.
    void Submit(std::function<void()> task);

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessaline::sftp
