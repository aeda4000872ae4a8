#include "webui/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/ws_connection.hpp"
#include "net/tuple_token.hpp"
#include "net/watchdog.hpp"

namespace tessaline::webui {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// The page sends nothing but pongs and a close.
constexpr std::size_t kReadLimit = 1024;

// An encoded event, or nullptr for a ping.
using Outgoing = std::shared_ptr<const std::string>;
using Queue = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;

}  // namespace

// One page's socket. Everything but the queue runs on the connection's strand.
class EventHub::Page : public std::enable_shared_from_this<Page> {
public:
    Page(net::AnyStream stream, const EventTimings& timings)
        : conn_(std::move(stream)),
          queue(conn_.executor(), kPageQueueCapacity),
          timings_(timings),
          readDeadline_(conn_.executor()),
          writeDeadline_(conn_.executor()),
          pingTimer_(conn_.executor()) {}

    asio::any_io_executor executor() { return conn_.executor(); }

    asio::awaitable<bool> accept(const http::request<http::string_body>& request) {
        auto [err] = co_await net::awaitCompletion(executor(), [&](auto done) {
            conn_.accept(request, timings_.handshakeTimeout, kReadLimit, std::move(done));
        });
        co_return !err;
    }

    asio::awaitable<void> refuseBusy(const http::request<http::string_body>& request) {
        events::WsConnection::Response response{http::status::service_unavailable, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
        response.body() = "too many pages\n";
        response.prepare_payload();
        writeDeadline_.arm(timings_.writeTimeout);
        asio::co_spawn(executor(), writeDeadline_.watch(shared_from_this(), closeNow()), asio::detached);
        co_await net::awaitCompletion(executor(), [&](auto done) { conn_.writeResponse(response, std::move(done)); });
        writeDeadline_.stop();
        conn_.closeTransport();
    }

    // Serves the upgraded socket until the page or the hub ends it.
    asio::awaitable<void> run() {
        auto self = shared_from_this();
        readDeadline_.arm(timings_.readTimeout);
        conn_.onPong([this] { readDeadline_.arm(timings_.readTimeout); });
        asio::co_spawn(executor(), readDeadline_.watch(self, closeNow()), asio::detached);
        asio::co_spawn(executor(), writeDeadline_.watch(self, closeNow()), asio::detached);
        asio::co_spawn(executor(), writeLoop(self), asio::detached);
        asio::co_spawn(executor(), pingLoop(self), asio::detached);
        for (;;) {
            auto [err] = co_await net::awaitCompletion(executor(), [&](auto done) { conn_.readMessage(std::move(done)); });
            if (err) break;
        }
        queue.close();
        pingTimer_.cancel();
        readDeadline_.stop();
        writeDeadline_.stop();
        conn_.closeTransport();
    }

private:
    events::WsConnection conn_;  // first: the others are built on its executor

public:
    // Filled by Publish with non-blocking puts, drained by the writer;
    // closing it ends the page.
    Queue queue;

private:
    std::function<void()> closeNow() {
        return [this] { conn_.closeTransport(); };
    }

    // The only task that writes frames, so no two writes overlap.
    asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Page> self) {
        for (;;) {
            auto [queueError, message] = co_await queue.async_receive(net::kTuple);
            if (queueError) break;
            writeDeadline_.arm(timings_.writeTimeout);
            auto [writeError] = co_await net::awaitCompletion(executor(), [&](auto done) {
                if (message) conn_.writeText(*message, std::move(done));
                else conn_.ping(std::move(done));
            });
            writeDeadline_.disarm();
            if (writeError) break;
        }
        // Ends the reader too, whoever closed the queue.
        conn_.closeTransport();
    }

    asio::awaitable<void> pingLoop([[maybe_unused]] std::shared_ptr<Page> self) {
        for (;;) {
            pingTimer_.expires_after(timings_.pingInterval);
            auto [timerError] = co_await pingTimer_.async_wait(net::kTuple);
            if (timerError) co_return;
            auto [queueError] = co_await queue.async_send(error_code{}, Outgoing{}, net::kTuple);
            if (queueError) co_return;
        }
    }

    const EventTimings timings_;
    net::Watchdog readDeadline_;
    net::Watchdog writeDeadline_;
    asio::steady_timer pingTimer_;
};

void EventHub::Publish(std::string_view event, const base::OrderedJson& value) {
    const auto message = std::make_shared<const std::string>(
        base::encodeJSON(base::OrderedJson{{"event", event}, {"value", value}}));
    std::lock_guard lock(mu_);
    for (const auto& weak : pages_) {
        if (auto page = weak.lock()) (void)page->queue.try_send(error_code{}, message);
    }
}

asio::awaitable<void> EventHub::Serve(net::AnyStream stream, http::request<http::string_body> request) {
    auto page = std::make_shared<Page>(std::move(stream), timings_);
    bool room = false;
    {
        std::lock_guard lock(mu_);
        std::erase_if(pages_, [](const std::weak_ptr<Page>& weak) { return weak.expired(); });
        room = pages_.size() < kMaxPages;
    }
    if (!room) {
        co_await page->refuseBusy(request);
        co_return;
    }
    if (!co_await page->accept(request)) co_return;  // the WebSocket layer has answered
    {
        std::lock_guard lock(mu_);
        pages_.push_back(page);
    }
    co_await page->run();
}

void EventHub::CloseAll() {
    std::lock_guard lock(mu_);
    for (const auto& weak : pages_) {
        if (auto page = weak.lock()) page->queue.close();
    }
    pages_.clear();
}

}  // namespace tessaline::webui
