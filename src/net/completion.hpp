// A completion handler of one fixed signature that runs on a given
// executor. Asynchronous operations behind a non-template interface take
// their handlers in this form, so each of them is compiled only once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <utility>

namespace tessaline::net {

template <class... Args>
class Completion {
public:
    using executor_type = boost::asio::any_io_executor;

    template <class Handler>
    Completion(executor_type executor, Handler&& handler)
        : executor_(std::move(executor)), handler_(std::forward<Handler>(handler)) {}

    executor_type get_executor() const noexcept { return executor_; }

    void operator()(Args... args) {
        // Moved out first: the handler may destroy the object that holds this.
        auto handler = std::move(handler_);
        handler(std::forward<Args>(args)...);
    }

private:
    executor_type executor_;
    std::move_only_function<void(Args...)> handler_;
};

}  // namespace tessaline::net
