#include "events/queued_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/tuple_token.hpp"

namespace tessaline::events {

namespace {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace

QueuedSocket::QueuedSocket(net::AnyStream stream, WSTimings timings, std::size_t queueCapacity,
                           std::size_t readLimit)
    : conn_(std::move(stream)),
      timings_(timings),
      readLimit_(readLimit),
      queue_(conn_.executor(), queueCapacity),
      readDeadline_(conn_.executor()),
      writeDeadline_(conn_.executor()),
      closeDeadline_(conn_.executor()),
      pingTimer_(conn_.executor()) {}

std::function<void()> QueuedSocket::closeNow() {
    return [this] { conn_.closeTransport(); };
}

asio::awaitable<bool> QueuedSocket::Accept(const WSRequest& request) {
    auto [err] = co_await net::awaitCompletion(Executor(), [&](auto done) {
        conn_.accept(request, timings_.handshakeTimeout, readLimit_, std::move(done));
    });
    co_return !err;
}

asio::awaitable<void> QueuedSocket::Refuse(const WSRequest& request, http::status status, std::string_view text) {
    WsConnection::Response response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(false);
    response.body() = std::string(text) + "\n";
    response.prepare_payload();
    writeDeadline_.arm(timings_.writeTimeout);
    asio::co_spawn(Executor(), writeDeadline_.watch(shared_from_this(), closeNow()), asio::detached);
    co_await net::awaitCompletion(Executor(), [&](auto done) { conn_.writeResponse(response, std::move(done)); });
    writeDeadline_.stop();
    conn_.closeTransport();
}

asio::awaitable<void> QueuedSocket::Serve() {
    auto self = shared_from_this();
    readDeadline_.arm(timings_.readTimeout);
    conn_.onPong([this] { readDeadline_.arm(timings_.readTimeout); });
    asio::co_spawn(Executor(), readDeadline_.watch(self, closeNow()), asio::detached);
    asio::co_spawn(Executor(), writeDeadline_.watch(self, closeNow()), asio::detached);
    asio::co_spawn(Executor(), writeLoop(self), asio::detached);
    asio::co_spawn(Executor(), pingLoop(self), asio::detached);
    for (;;) {
        auto [err] = co_await net::awaitCompletion(Executor(), [&](auto done) { conn_.readMessage(std::move(done)); });
        if (err) break;
    }
    EndQueue();
    pingTimer_.cancel();
    readDeadline_.stop();
    writeDeadline_.stop();
    conn_.closeTransport();
}

void QueuedSocket::Offer(Outgoing message) {
    if (!ended_) (void)queue_.try_send(error_code{}, std::move(message));
}

void QueuedSocket::EndQueue() {
    ended_ = true;
    queue_.close();
}

asio::awaitable<void> QueuedSocket::CloseWith(uint16_t code, std::string reason) {
    // A close that the peer started is already being answered by the reader.
    if (conn_.isOpen()) {
        closeDeadline_.arm(timings_.closeTimeout);
        asio::co_spawn(Executor(), closeDeadline_.watch(shared_from_this(), closeNow()), asio::detached);
        co_await net::awaitCompletion(Executor(),
                                      [&](auto done) { conn_.closeHandshake(code, reason, std::move(done)); });
        closeDeadline_.stop();
    }
    conn_.closeTransport();
}

asio::awaitable<void> QueuedSocket::writeLoop([[maybe_unused]] std::shared_ptr<QueuedSocket> self) {
    for (;;) {
        auto [queueError, message] = co_await queue_.async_receive(net::kTuple);
        if (queueError || ended_) break;
        writeDeadline_.arm(timings_.writeTimeout);
        auto [writeError] = co_await net::awaitCompletion(Executor(), [&](auto done) {
            if (message)
                conn_.writeText(*message, std::move(done));
            else
                conn_.ping(std::move(done));
        });
        writeDeadline_.disarm();
        if (writeError) {
            // Ends the reader too.
            conn_.closeTransport();
            break;
        }
    }
    pingTimer_.cancel();
}

asio::awaitable<void> QueuedSocket::pingLoop([[maybe_unused]] std::shared_ptr<QueuedSocket> self) {
    while (!ended_) {
        pingTimer_.expires_after(timings_.pingInterval);
        auto [timerError] = co_await pingTimer_.async_wait(net::kTuple);
        if (timerError || ended_) co_return;
        auto [queueError] = co_await queue_.async_send(error_code{}, Outgoing{}, net::kTuple);
        if (queueError) co_return;
    }
}

}  // namespace tessaline::events
