// The completion token for awaited operations whose errors are values: the
// operation completes with (error_code, results...) instead of throwing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "net/completion.hpp"

namespace tessaline::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Awaits an operation behind a non-template interface that completes with
// one error code: `start` receives a Completion that resumes the caller on
// `executor`. Completes with a one-element tuple holding the error code.
template <class Start>
auto awaitCompletion(const boost::asio::any_io_executor& executor, Start start) {
    return boost::asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
        [executor, start = std::move(start)](auto handler) mutable {
            start(Completion<boost::system::error_code>(executor, std::move(handler)));
        },
        kTuple);
}

}  // namespace tessaline::net
