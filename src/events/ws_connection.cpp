#include "events/ws_connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

namespace tessaline::events {

namespace websocket = boost::beast::websocket;

struct WsConnection::State {
    explicit State(net::AnyStream stream) : overTLS(stream.overTLS()), ws(std::move(stream)) {}
    const bool overTLS;
    websocket::stream<net::AnyStream> ws;
    boost::beast::flat_buffer incoming;
};

WsConnection::WsConnection(net::AnyStream stream) : state_(std::make_unique<State>(std::move(stream))) {}

WsConnection::~WsConnection() = default;

net::AnyStream::executor_type WsConnection::executor() { return state_->ws.get_executor(); }

bool WsConnection::overTLS() const { return state_->overTLS; }

void WsConnection::writeResponse(const Response& response, net::Completion<error_code> done) {
    boost::beast::http::async_write(state_->ws.next_layer(), response,
                                    [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); });
}

void WsConnection::accept(const Request& request, std::chrono::steady_clock::duration handshakeTimeout,
                          std::size_t readLimit, net::Completion<error_code> done) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshakeTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    state_->ws.set_option(limits);
    state_->ws.read_message_max(readLimit);
    state_->ws.async_accept(request, std::move(done));
}

void WsConnection::onPong(std::function<void()> callback) {
    state_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) callback();
    });
}

void WsConnection::readMessage(net::Completion<error_code> done) {
    state_->incoming.clear();
    state_->ws.async_read(state_->incoming, [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); });
}

void WsConnection::writeText(const std::string& text, net::Completion<error_code> done) {
    state_->ws.text(true);
    state_->ws.async_write(boost::asio::buffer(text),
                           [done = std::move(done)](error_code ec, std::size_t) mutable { done(ec); });
}

void WsConnection::ping(net::Completion<error_code> done) { state_->ws.async_ping({}, std::move(done)); }

void WsConnection::closeHandshake(uint16_t code, const std::string& reason, net::Completion<error_code> done) {
    state_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), std::move(done));
}

bool WsConnection::isOpen() const { return state_->ws.is_open(); }

void WsConnection::closeTransport() { state_->ws.next_layer().close(); }

}  // namespace tessaline::events
