// A loopback WebSocket server that hands every upgrade request to ServeWS,
// and a Beast WebSocket client driven from the test thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "events/stream.hpp"

namespace tessaline::events::wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Serves upgrade requests on a loopback port with one I/O thread. The test
// client names its user in "X-Test-User" and asks for administrator rights
// with "X-Test-Admin: 1"; the admin API derives both from the signed-in
// account instead.
class WSServer {
public:
    explicit WSServer(WSTimings timings = {}) : timings_(timings) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~WSServer() {
        if (closeClientsOnExit_) CloseAllWS();
        ioc_.stop();
        thread_.join();
    }

    // Tears the server down under its clients, as a crash of its run would.
    void abandonClientsOnExit() { closeClientsOnExit_ = false; }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    asio::io_context& context() { return ioc_; }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asTuple);
            if (ec) co_return;
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, handle(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> handle(tcp::socket socket) {
        beast::flat_buffer buffer;
        WSRequest request;
        auto [ec, size] = co_await http::async_read(socket, buffer, request, asTuple);
        if (ec) co_return;
        ClientInfo info{.User = std::string(request["X-Test-User"]),
                        .IsAdmin = request["X-Test-Admin"] == "1",
                        .RemoteIP = "127.0.0.1"};
        co_await ServeWS(net::AnyStream(beast::tcp_stream(std::move(socket))), std::move(request), std::move(info),
                         timings_);
    }

    WSTimings timings_;
    bool closeClientsOnExit_ = true;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
};

// A WebSocket client driven from the test thread: it keeps one read
// pending and runs its own io_context until what the test waits for has
// happened. Its idle limit ends a wait that would otherwise never end.
class WSClient {
public:
    explicit WSClient(unsigned short port) : port_(port) {}

    struct Options {
        std::string user;
        bool admin = false;
        std::optional<std::string> origin;
        std::optional<std::string> authorization;  // the "Authorization" header, for the admin API
        std::optional<std::string> localAddress;   // the loopback address to connect from
        std::string target = "/api/ws";
    };

    // Returns the HTTP status of the answer: 101 once the server has
    // registered the client, else the refusal's status.
    unsigned connect(const Options& options) {
        if (options.localAddress) {
            ws_.next_layer().open(tcp::v4());
            ws_.next_layer().bind({asio::ip::make_address(*options.localAddress), 0});
        }
        ws_.next_layer().connect({asio::ip::address_v4::loopback(), port_});
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = 10s;
        limits.idle_timeout = 30s;
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
            if (!options.user.empty()) request.set("X-Test-User", options.user);
            if (options.admin) request.set("X-Test-Admin", "1");
            if (options.origin) request.set(http::field::origin, *options.origin);
            if (options.authorization) request.set(http::field::authorization, *options.authorization);
        }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings_;
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
        bool done = false;
        error_code handshakeError;
        ws_.async_handshake(answer_, host(), options.target, [&](error_code ec) {
            handshakeError = ec;
            done = true;
        });
        runUntil([&] { return done; });
        if (handshakeError) return answer_.result_int();
        readNext();
        // The server answers pings only from its read loop, which starts
        // after registration: a pong proves the client is registered.
        ws_.async_ping({}, [](error_code) {});
        runUntil([&] { return pongs_ > 0 || closed_; });
        return answer_.result_int();
    }

    const websocket::response_type& answer() const { return answer_; }

    // The next text message, or nothing when the connection ended first.
    std::optional<std::string> next() {
        runUntil([&] { return !messages_.empty() || closed_; });
        if (messages_.empty()) return std::nullopt;
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    void send(const std::string& text) {
        bool done = false;
        ws_.text(true);
        ws_.async_write(asio::buffer(text), [&](error_code, std::size_t) { done = true; });
        runUntil([&] { return done; });
    }

    // Waits for the end of the connection; the error it ended with.
    error_code waitClosed() {
        runUntil([&] { return closed_; });
        return readError_;
    }
    void waitPings(int count) {
        runUntil([&] { return pings_ >= count || closed_; });
    }
    websocket::close_reason closeReason() const { return ws_.reason(); }
    bool closed() const { return closed_; }

private:
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void readNext() {
        ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
            if (ec) {
                readError_ = ec;
                closed_ = true;
                return;
            }
            messages_.push_back(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            readNext();
        });
    }

    template <class Done>
    void runUntil(Done done) {
        while (!done()) {
            if (ioc_.stopped()) ioc_.restart();
            if (ioc_.run_one() == 0) return;
        }
    }

    unsigned short port_;
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    websocket::response_type answer_;
    beast::flat_buffer buffer_;
    std::deque<std::string> messages_;
    error_code readError_;
    bool closed_ = false;
    int pings_ = 0;
    int pongs_ = 0;
};

}  // namespace tessaline::events::wstest
