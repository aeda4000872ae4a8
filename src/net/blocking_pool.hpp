// Threads for the calls that may block (storage, password checks): a thread
// is started when none is idle, and an idle thread ends after a while, so
// one long upload or a password check waiting for its turn never holds up
// the other sessions.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>
#include <type_traits>

#include "base/timetext.hpp"

namespace tessaline::net {

class BlockingPool {
public:
    // At most `maxThreads` at once; more tasks wait in order.
    BlockingPool(size_t maxThreads, base::Duration idleLimit);
    // Waits for the running and queued tasks, and for every thread to have
    // ended entirely (thread-local data freed), so that none outlives the
    // pool: one still ending while the process exits races its clean-up.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void Submit(std::move_only_function<void()> task);

    // Runs `fn` on the pool and resumes the calling coroutine on its own
    // executor with the result; an exception of `fn` is rethrown there.
    template <typename F>
    auto Run(F fn) {
        using R = std::invoke_result_t<F&>;
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
            [this](auto handler, F f) {
                auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                Submit([h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
                    std::exception_ptr failure;
                    R result{};
                    try {
                        result = f();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto ex = work.get_executor();
                    boost::asio::dispatch(ex, [h = std::move(h), failure, r = std::move(result)]() mutable {
                        std::move(h)(failure, std::move(r));
                    });
                });
            },
            boost::asio::use_awaitable, std::move(fn));
    }

private:
    void worker();
    // Takes the threads that have ended out of `workers`, to be joined
    // without the lock.
    std::vector<std::thread> takeEndedLocked();

    const size_t maxThreads;
    const base::Duration idleLimit;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::move_only_function<void()>> queue;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> ended;
};

}  // namespace tessaline::net
