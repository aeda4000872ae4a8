#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <thread>

namespace tessaline::base {
namespace {

const Error& canceledError() {
    static const Error e("context canceled", kCanceled);
    return e;
}

const Error& deadlineError() {
    static const Error e("context deadline exceeded", kDeadlineExceeded);
    return e;
}

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        // Never destroyed: contexts may outlive static destruction order.
        static DeadlineTimer* timer = new DeadlineTimer();
        return *timer;
    }

    uint64_t add(TimePoint when, std::function<void()> fire) {
        std::lock_guard lock(mu_);
        const uint64_t id = ++nextId_;
        byTime_.emplace(std::make_pair(when, id), std::move(fire));
        whenOf_[id] = when;
        cv_.notify_one();
        return id;
    }

    void remove(uint64_t id) {
        std::lock_guard lock(mu_);
        auto it = whenOf_.find(id);
        if (it == whenOf_.end()) return;
        byTime_.erase(std::make_pair(it->second, id));
        whenOf_.erase(it);
    }

private:
    DeadlineTimer() { std::thread([this] { run(); }).detach(); }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (byTime_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = byTime_.begin();
            if (now() < first->first.first) {
                cv_.wait_until(lock, std::chrono::time_point_cast<Clock::duration>(first->first.first));
                continue;
            }
            auto fire = std::move(first->second);
            whenOf_.erase(first->first.second);
            byTime_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t nextId_ = 0;
    std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> byTime_;
    std::map<uint64_t, TimePoint> whenOf_;
};

}  // namespace

ContextPtr Context::background() {
    static const ContextPtr root(new Context());
    return root;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
    ContextPtr child(new Context());
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    std::weak_ptr<Context> weakParent = parent;
    child->parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->token(), std::function<void()>([weak, weakParent] {
            auto c = weak.lock();
            auto p = weakParent.lock();
            if (c) c->end(p ? p->err() : canceledError());
        }));
    return child;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, TimePoint deadline) {
    ContextPtr child = withCancel(parent);
    if (child->deadline_ && *child->deadline_ <= deadline) return child;  // the parent ends first anyway
    child->deadline_ = deadline;
    if (deadline <= now()) {
        child->end(deadlineError());
        return child;
    }
    std::weak_ptr<Context> weak = child;
    child->timerId_ = DeadlineTimer::instance().add(deadline, [weak] {
        if (auto c = weak.lock()) c->end(deadlineError());
    });
    return child;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Duration timeout) {
    return withDeadline(parent, now() + timeout);
}

Context::~Context() {
    if (timerId_ != 0) DeadlineTimer::instance().remove(timerId_);
}

void Context::cancel() { end(canceledError()); }

void Context::end(Error why) {
    {
        std::lock_guard lock(mu_);
        if (err_) return;
        err_ = std::move(why);
    }
    source_.request_stop();
}

Error Context::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

void Context::wait() const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, token(), [] { return false; });
}

bool Context::waitFor(Duration limit) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token(), limit, [] { return false; });
    return done();
}

}  // namespace tessaline::base
