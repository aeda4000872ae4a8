// Run contexts: a cancellation signal with an optional deadline that every
// task of a run observes. A child context ends when its parent ends; ending
// a child never ends its parent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "base/timetext.hpp"

namespace tessaline::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
public:
    // The root context: never ends.
    static ContextPtr background();
    // A child that ends when cancel() is called or the parent ends.
    static ContextPtr withCancel(const ContextPtr& parent);
    // A child that also ends, with "context deadline exceeded", at `deadline`.
    static ContextPtr withDeadline(const ContextPtr& parent, TimePoint deadline);
    static ContextPtr withTimeout(const ContextPtr& parent, Duration timeout);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Ends the context with "context canceled" (no effect once ended).
    void cancel();
    bool done() const { return source_.stop_requested(); }
    // Empty while running; then "context canceled" (kind kCanceled) or
    // "context deadline exceeded" (kind kDeadlineExceeded).
    Error err() const;
    std::optional<TimePoint> deadline() const { return deadline_; }
    // A token for std::stop_callback and for waiting with std::condition_variable_any.
    std::stop_token token() const { return source_.get_token(); }
    // Blocks until the context ends.
    void wait() const;
    // Blocks until the context ends or `limit` passes; true when it ended.
    bool waitFor(Duration limit) const;

private:
    Context() = default;
    void end(Error why);

    std::stop_source source_;
    mutable std::mutex mu_;
    Error err_;
    std::optional<TimePoint> deadline_;
    // Keeps the child linked to its parent's cancellation.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
    uint64_t timerId_ = 0;
};

}  // namespace tessaline::base
