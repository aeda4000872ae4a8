// The hot reporting path of every file operation: counting the event and
// publishing it to WebSocket subscribers, with four clients attached (two of
// them administrators who receive every event).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "api/stats.hpp"
#include "base/log.hpp"
#include "events/stream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace tessaline;

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A loopback server handing every upgrade to the event stream; the client
// names its user in a header as the admin API's sign-in would.
class StreamServer {
public:
    StreamServer() {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(ioc_, accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~StreamServer() {
        events::CloseAllWS();
        ioc_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asTuple);
            if (ec) co_return;
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        events::WSRequest request;
        auto [ec, n] = co_await beast::http::async_read(socket, buffer, request, asTuple);
        if (ec) co_return;
        events::ClientInfo info{.User = std::string(request["X-User"]), .IsAdmin = request["X-Admin"] == "1"};
        co_await events::ServeWS(net::AnyStream(beast::tcp_stream(std::move(socket))), std::move(request),
                                 std::move(info));
    }

    asio::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
};

// Subscribers that read and count every message on their own thread.
class Subscribers {
public:
    Subscribers(unsigned short port, const std::vector<std::pair<std::string, bool>>& users) {
        for (const auto& [user, admin] : users) {
            auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
            ws->next_layer().connect({asio::ip::address_v4::loopback(), port});
            ws->set_option(websocket::stream_base::decorator([user, admin](websocket::request_type& r) {
                r.set("X-User", user);
                if (admin) r.set("X-Admin", "1");
            }));
            ws->handshake("127.0.0.1", "/api/ws");
            streams_.push_back(std::move(ws));
        }
        for (auto& ws : streams_) read(*ws);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Subscribers() {
        ioc_.stop();
        thread_.join();
    }
    uint64_t received() const { return received_; }

private:
    void read(websocket::stream<tcp::socket>& ws) {
        ws.async_read(buffer_, [this, &ws](beast::error_code ec, size_t) {
            if (ec) return;
            ++received_;
            buffer_.clear();
            read(ws);
        });
    }

    asio::io_context ioc_{1};
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams_;
    beast::flat_buffer buffer_;
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

void BM_RecordAndPublish(benchmark::State& state) {
    static StreamServer server;
    static Subscribers subscribers(server.port(), {{"alice", false}, {"bob", false}, {"admin", true}, {"ops", true}});
    const auto before = subscribers.received();
    int64_t i = 0;
    for (auto _ : state) {
        const auto now = base::now();
        api::RecordEvent("upload", "alice", "/docs/report.pdf", "", 1024 + (i++ & 1023), "sftp", now, "10.0.0.7",
                         "sess-1-1");
        events::Publish(events::Event{.Type = "upload", .User = "alice", .Path = "/docs/report.pdf",
                                      .Size = 1024, .Protocol = "sftp", .Timestamp = now});
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["delivered"] = static_cast<double>(subscribers.received() - before);
}

const bool kQuietLog = [] {
    base::logger().setOutputs({});
    return true;
}();

}  // namespace

BENCHMARK(BM_RecordAndPublish)->Threads(1)->Threads(8)->UseRealTime();
