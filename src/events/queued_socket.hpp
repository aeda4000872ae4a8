// A served WebSocket that others feed without waiting: one writer drains a
// bounded queue of text messages and pings, a pinger queues a ping every
// interval, and pongs keep the read deadline alive. The event stream's
// clients and browser mode's pages are both served this way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "events/stream.hpp"
#include "events/ws_connection.hpp"
#include "net/any_stream.hpp"
#include "net/watchdog.hpp"

namespace tessaline::events {

// Everything but Offer and EndQueue runs on the connection's strand. The
// socket's tasks hold it alive until they end.
class QueuedSocket : public std::enable_shared_from_this<QueuedSocket> {
public:
    // An encoded message, or nullptr for a ping.
    using Outgoing = std::shared_ptr<const std::string>;

    QueuedSocket(net::AnyStream stream, WSTimings timings, std::size_t queueCapacity, std::size_t readLimit);
    QueuedSocket(const QueuedSocket&) = delete;
    QueuedSocket& operator=(const QueuedSocket&) = delete;

    boost::asio::any_io_executor Executor() { return conn_.executor(); }
    bool OverTLS() const { return conn_.overTLS(); }

    // Completes the upgrade; false when the WebSocket layer has answered the
    // request instead.
    boost::asio::awaitable<bool> Accept(const WSRequest& request);
    // Answers `status` with `text` instead of upgrading, then closes.
    boost::asio::awaitable<void> Refuse(const WSRequest& request, http::status status, std::string_view text);
    // Serves the upgraded socket until the peer goes away or the connection
    // is closed; then the queue ends and the connection closes.
    boost::asio::awaitable<void> Serve();

    // Queues a message without waiting; a full or ended queue drops it. Any
    // thread.
    void Offer(Outgoing message);
    // Nothing more is written but a close frame, and no more pings are
    // queued. Any thread.
    void EndQueue();
    // Sends a close frame and waits for the peer's within the close limit,
    // then closes the connection.
    boost::asio::awaitable<void> CloseWith(uint16_t code, std::string reason);
    // Closes the connection, which ends every pending operation.
    void CloseTransport() { conn_.closeTransport(); }

private:
    using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

    std::function<void()> closeNow();
    // The only task that writes frames, so no two writes overlap.
    boost::asio::awaitable<void> writeLoop(std::shared_ptr<QueuedSocket> self);
    // Unlike Offer it waits for room, so a busy queue delays pings instead
    // of losing them.
    boost::asio::awaitable<void> pingLoop(std::shared_ptr<QueuedSocket> self);

    WsConnection conn_;  // first: the others are built on its executor
    const WSTimings timings_;
    const std::size_t readLimit_;
    Queue queue_;
    std::atomic<bool> ended_{false};
    net::Watchdog readDeadline_;
    net::Watchdog writeDeadline_;
    net::Watchdog closeDeadline_;
    boost::asio::steady_timer pingTimer_;
};

}  // namespace tessaline::events
