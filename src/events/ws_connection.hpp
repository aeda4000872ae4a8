// One server-side WebSocket connection over an AnyStream, behind a plain
// interface: the WebSocket layer's operations are compiled once, in
// ws_connection.cpp, and every operation completes through a Completion.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/any_stream.hpp"

namespace tessaline::events {

class WsConnection {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using error_code = boost::system::error_code;

    explicit WsConnection(net::AnyStream stream);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    net::AnyStream::executor_type executor();
    bool overTLS() const;

    // Answers the request without upgrading it.
    void writeResponse(const Response& response, net::Completion<error_code> done);

    // Upgrades: no compression, default buffers, the handshake limited to
    // `handshakeTimeout`, incoming messages limited to `readLimit` bytes. A
    // request that is not a valid upgrade is answered by the WebSocket layer
    // and fails.
    void accept(const Request& request, std::chrono::steady_clock::duration handshakeTimeout, std::size_t readLimit,
                net::Completion<error_code> done);
    // Called for every pong that arrives while a read is pending.
    void onPong(std::function<void()> callback);
    // Reads one whole message and discards it.
    void readMessage(net::Completion<error_code> done);
    // `text` must stay alive until `done` runs.
    void writeText(const std::string& text, net::Completion<error_code> done);
    void ping(net::Completion<error_code> done);
    // Sends a close frame and waits for the peer's (or the handshake limit).
    void closeHandshake(uint16_t code, const std::string& reason, net::Completion<error_code> done);
    // False once a close has begun from either side or the connection failed.
    bool isOpen() const;
    // Closes the transport at once.
    void closeTransport();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::events
