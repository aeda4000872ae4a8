// Threads for the calls that may block (storage, password checks): a thread
// is started when none is idle, and an idle thread ends after a while, so
// one long upload or a password check waiting for its turn never holds up
// the other sessions.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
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
    boost::asio::awaitable<std::invoke_result_t<F&>> Run(F fn) {
        return runWaiting(std::move(fn), std::chrono::microseconds::zero());
    }

    // How long RunShort's caller waits for the answer itself.
    static constexpr std::chrono::microseconds kShortWait{250};

    // Run for a call that usually takes some tens of microseconds (a file
    // opened, a small file stored): the calling thread first waits for the
    // answer itself, at most kShortWait, and resumes without a round through
    // its executor, whose thread would otherwise go to sleep and have to be
    // woken, which on a virtual machine costs as much as such a call. A
    // longer call then resumes the caller as Run does. The caller's executor
    // runs nothing else while it waits.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&>> RunShort(F fn) {
        return runWaiting(std::move(fn), kShortWait);
    }

private:
    // Submits `fn`, waits up to `wait` for its answer on the calling thread,
    // then resumes the caller through its executor if it has not come.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&>> runWaiting(F fn, std::chrono::microseconds wait) {
        auto call = std::make_shared<pendingCall<std::invoke_result_t<F&>>>();
        Submit([call, f = std::move(fn)]() mutable { call->finish(f); });
        if (!call->awaitBriefly(wait)) {
            // A raw pointer (`call` outlives the wait): g++ 12 may destroy
            // the temporaries of a co_await expression twice, and a copied
            // shared_ptr among them would free the call early.
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [pending = call.get()](auto handler) { pending->resumeWhenFinished(std::move(handler)); },
                boost::asio::use_awaitable);
        }
        co_return call->take();
    }

    // One call of Run or RunShort: its outcome, and the caller to resume once
    // it stopped waiting.
    template <typename R>
    class pendingCall {
    public:
        template <typename F>
        void finish(F& f) {
            std::optional<R> outcome;
            std::exception_ptr thrown;
            try {
                outcome.emplace(f());
            } catch (...) {
                thrown = std::current_exception();
            }
            std::move_only_function<void()> resume;
            {
                std::lock_guard lock(mu);
                result = std::move(outcome);
                failure = thrown;
                resume = std::move(waiter);
                done.store(true, std::memory_order_release);
            }
            if (resume) resume();
        }
        // True when the call finished within `limit`.
        bool awaitBriefly(std::chrono::microseconds limit) const {
            const auto until = std::chrono::steady_clock::now() + limit;
            for (unsigned spins = 0;; ++spins) {
                if (done.load(std::memory_order_acquire)) return true;
                if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
        template <typename Handler>
        void resumeWhenFinished(Handler handler) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            auto resume = [h = std::move(handler), work = std::move(work)]() mutable {
                boost::asio::post(work.get_executor(), std::move(h));
            };
            std::unique_lock lock(mu);
            if (!done.load(std::memory_order_relaxed)) {
                waiter = std::move(resume);
                return;
            }
            lock.unlock();
            resume();
        }
        // The call's result, or its exception thrown again; after it finished.
        R take() {
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }

    private:
        std::mutex mu;
        std::atomic<bool> done{false};
        std::optional<R> result;
        std::exception_ptr failure;
        std::move_only_function<void()> waiter;
    };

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
