// A fixed set of threads that run submitted tasks. The SFTP channels of a
// service share one pool, so the number of threads doing file work stays
// bounded however many channels are open. Tasks waiting for a thread start
// in submission order. When none is waiting, a task submitted from inside a
// task runs next on that task's thread: a channel's writes, each started as
// the previous one ends, then run one after another on one thread without
// waking another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    struct Worker {
        std::condition_variable wake;
        std::function<void()> task;
        // Submitted by the running task, to run right after it; touched
        // only by the worker's own thread.
        std::function<void()> next;
    };
    void run(Worker& self);

    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    // Waiting workers, the one that went idle last at the back: a task goes
    // to it, so a steady stream of requests keeps reusing one warm thread
    // instead of waking each sleeper in turn on whatever processor is free.
    std::vector<Worker*> idle_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace tessaline::sftp
