#include "events/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "base/context.hpp"
#include "base/shared_slot.hpp"
#include "events/origin.hpp"
#include "events/ws_connection.hpp"
#include "net/tuple_token.hpp"
#include "net/watchdog.hpp"

namespace tessaline::events {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Close statuses.
constexpr uint16_t kGoingAway = 1001;
constexpr uint16_t kTryAgainLater = 1013;

// One message for a client's writer: an encoded event, or nullptr for a ping.
using Outgoing = std::shared_ptr<const std::string>;
using OutgoingQueue = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;

class Client;

// The registry does not keep clients alive: a client whose tasks are gone
// (its io_context was torn down) simply drops out.
struct RegistryEntry {
    std::weak_ptr<Client> client;
    ClientInfo info;
};

struct Registry {
    std::shared_mutex mu;
    std::vector<RegistryEntry> entries;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The slot holds the engine pointer itself, since the engine is not const.
using EngineSlot = base::SharedSlot<std::shared_ptr<PublishedEventSink>>;

EngineSlot& triggerEngineSlot() {
    static EngineSlot slot;
    return slot;
}

// One WebSocket client from its upgrade request to its end. Everything but
// the queue and the context runs on the connection's strand.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::AnyStream stream, ClientInfo clientInfo, const WSTimings& timings)
        : conn_(std::move(stream)),
          info(std::move(clientInfo)),
          queue(conn_.executor(), kWSQueueCapacity),
          ctx(base::Context::withCancel(base::Context::background())),
          timings_(timings),
          closeQueueOnCancel_(ctx->token(), [this] { queue.close(); }),
          readDeadline_(conn_.executor()),
          writeDeadline_(conn_.executor()),
          closeDeadline_(conn_.executor()),
          pingTimer_(conn_.executor()) {}

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    asio::any_io_executor executor() { return conn_.executor(); }

    // Serves the upgrade request until the client goes away.
    asio::awaitable<void> serve(std::shared_ptr<Client> self, WSRequest request) {
        asio::co_spawn(executor(), writeDeadline_.watch(self, closeNow()), asio::detached);
        asio::co_spawn(executor(), closeDeadline_.watch(self, closeNow()), asio::detached);
        co_await upgradeAndServe(self, std::move(request));
        readDeadline_.stop();
        writeDeadline_.stop();
        closeDeadline_.stop();
        pingTimer_.cancel();
    }

    // Sends a close frame, then closes the connection.
    asio::awaitable<void> closeWith(uint16_t code, std::string reason) {
        // A close that the peer started is already being answered by the reader.
        if (conn_.isOpen()) {
            closeDeadline_.arm(timings_.closeTimeout);
            co_await net::awaitCompletion(executor(), [&](auto done) { conn_.closeHandshake(code, reason, std::move(done)); });
            closeDeadline_.disarm();
        }
        conn_.closeTransport();
    }

    // False when waiting here for work on the client's executor could wait
    // forever: the calling thread runs that io_context, or it is stopped.
    bool mayWaitForExecutor() {
        const asio::any_io_executor ex = executor();
        asio::io_context* io = nullptr;
        if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
            io = &strand->get_inner_executor().context();
        else if (const auto* plain = ex.target<asio::io_context::executor_type>())
            io = &plain->context();
        return io == nullptr || (!io->stopped() && !io->get_executor().running_in_this_thread());
    }

private:
    // Declared first: the queue and the timers are built on its executor.
    WsConnection conn_;

public:
    const ClientInfo info;
    // Filled by Publish with non-blocking puts; drained by the writer.
    OutgoingQueue queue;
    // Cancelling ends the writer: the queue closes with it.
    const base::ContextPtr ctx;

private:
    static bool hasRoom(const std::vector<RegistryEntry>& entries, const ClientInfo& info) {
        std::size_t total = 0;
        std::size_t sameUser = 0;
        for (const auto& entry : entries) {
            if (entry.client.expired()) continue;
            ++total;
            if (entry.info.User == info.User) ++sameUser;
        }
        if (total >= kMaxWSClients) return false;
        return info.IsAdmin || info.User.empty() || sameUser < kMaxWSClientsPerUser;
    }

    std::function<void()> closeNow() {
        return [this] { conn_.closeTransport(); };
    }

    asio::awaitable<void> upgradeAndServe(const std::shared_ptr<Client>& self, WSRequest request) {
        bool room = false;
        {
            auto& reg = registry();
            std::shared_lock lock(reg.mu);
            room = hasRoom(reg.entries, info);
        }
        if (!room) {
            co_await refuse(request, http::status::service_unavailable, "too many websocket clients");
            co_return;
        }
        std::optional<std::string_view> origin;
        if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
        if (!checkSameOrigin(origin, request[http::field::host], conn_.overTLS())) {
            co_await refuse(request, http::status::forbidden, "origin not allowed");
            co_return;
        }
        auto [acceptError] = co_await net::awaitCompletion(executor(), [&](auto done) {
            conn_.accept(request, timings_.handshakeTimeout, kWSReadLimit, std::move(done));
        });
        if (acceptError) co_return;  // the WebSocket layer has answered the request

        if (!registerSelf()) {
            ctx->cancel();
            co_await closeWith(kTryAgainLater, "too many clients");
            co_return;
        }
        readDeadline_.arm(timings_.readTimeout);
        conn_.onPong([this] { readDeadline_.arm(timings_.readTimeout); });
        asio::co_spawn(executor(), readDeadline_.watch(self, closeNow()), asio::detached);
        asio::co_spawn(executor(), writeLoop(self), asio::detached);
        asio::co_spawn(executor(), pingLoop(self), asio::detached);

        for (;;) {
            auto [readError] = co_await net::awaitCompletion(executor(), [&](auto done) { conn_.readMessage(std::move(done)); });
            if (readError) break;
        }
        ctx->cancel();
        unregister(self);
        conn_.closeTransport();
    }

    // Answers without upgrading and closes the connection.
    asio::awaitable<void> refuse(const WSRequest& request, http::status status, std::string_view text) {
        WsConnection::Response response{status, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(false);
        response.body() = std::string(text) + "\n";
        response.prepare_payload();
        writeDeadline_.arm(timings_.writeTimeout);
        co_await net::awaitCompletion(executor(), [&](auto done) { conn_.writeResponse(response, std::move(done)); });
        conn_.closeTransport();
    }

    bool registerSelf() {
        auto& reg = registry();
        std::unique_lock lock(reg.mu);
        std::erase_if(reg.entries, [](const RegistryEntry& entry) { return entry.client.expired(); });
        if (!hasRoom(reg.entries, info)) return false;
        reg.entries.push_back({weak_from_this(), info});
        return true;
    }

    static void unregister(const std::shared_ptr<Client>& client) {
        auto& reg = registry();
        std::unique_lock lock(reg.mu);
        std::erase_if(reg.entries, [&](const RegistryEntry& entry) {
            return !entry.client.owner_before(client) && !client.owner_before(entry.client);
        });
    }

    // The only task that writes data frames and pings, so no two of them
    // overlap. Like every task of a client it holds `self`, which keeps the
    // client alive until the task ends.
    asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Client> self) {
        for (;;) {
            auto [queueError, message] = co_await queue.async_receive(net::kTuple);
            if (queueError || ctx->done()) break;
            writeDeadline_.arm(timings_.writeTimeout);
            auto [writeError] = co_await net::awaitCompletion(executor(), [&](auto done) {
                if (message)
                    conn_.writeText(*message, std::move(done));
                else
                    conn_.ping(std::move(done));
            });
            writeDeadline_.disarm();
            if (writeError) {
                conn_.closeTransport();
                break;
            }
        }
        pingTimer_.cancel();
    }

    // Queues a ping every interval. Unlike Publish it waits for room, so a
    // busy queue delays pings instead of losing them.
    asio::awaitable<void> pingLoop([[maybe_unused]] std::shared_ptr<Client> self) {
        while (!ctx->done()) {
            pingTimer_.expires_after(timings_.pingInterval);
            auto [timerError] = co_await pingTimer_.async_wait(net::kTuple);
            if (timerError || ctx->done()) co_return;
            auto [queueError] = co_await queue.async_send(error_code{}, Outgoing{}, net::kTuple);
            if (queueError) co_return;
        }
    }

    const WSTimings timings_;
    std::stop_callback<std::function<void()>> closeQueueOnCancel_;
    net::Watchdog readDeadline_;
    net::Watchdog writeDeadline_;
    net::Watchdog closeDeadline_;
    asio::steady_timer pingTimer_;
};

bool mayReceive(const ClientInfo& info, const Event& event) {
    return info.IsAdmin || info.User.empty() || info.User == event.User;
}

asio::awaitable<void> serveOnStrand(net::AnyStream stream, WSRequest request, ClientInfo info, WSTimings timings) {
    auto client = std::make_shared<Client>(std::move(stream), std::move(info), timings);
    co_await client->serve(client, std::move(request));
}

void closeMatching(const std::function<bool(const ClientInfo&)>& matches, const std::string& reason) {
    std::vector<std::shared_ptr<Client>> taken;
    {
        auto& reg = registry();
        std::unique_lock lock(reg.mu);
        std::erase_if(reg.entries, [&](const RegistryEntry& entry) {
            if (!matches(entry.info)) return false;
            if (auto client = entry.client.lock()) taken.push_back(std::move(client));
            return true;
        });
    }
    if (taken.empty()) return;
    auto pending = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(taken.size()));
    bool mayWait = true;
    for (const auto& client : taken) {
        client->ctx->cancel();
        mayWait = mayWait && client->mayWaitForExecutor();
        asio::co_spawn(client->executor(), client->closeWith(kGoingAway, reason),
                       [pending, client](const std::exception_ptr&) { pending->count_down(); });
    }
    if (mayWait) pending->wait();
}

}  // namespace

void SetCurrentTriggerEngine(std::shared_ptr<PublishedEventSink> engine) {
    triggerEngineSlot().store(engine ? std::make_shared<const std::shared_ptr<PublishedEventSink>>(std::move(engine))
                                     : nullptr);
}

void ClearCurrentTriggerEngine(const PublishedEventSink* engine) {
    triggerEngineSlot().storeIf([engine](const auto& current) { return current && current->get() == engine; },
                                nullptr);
}

std::shared_ptr<PublishedEventSink> CurrentPublishedEventSink() {
    const auto engine = triggerEngineSlot().load();
    return engine ? *engine : nullptr;
}

void Publish(Event event) {
    if (event.Timestamp == base::TimePoint{}) event.Timestamp = base::now();
    {
        auto& reg = registry();
        std::shared_lock lock(reg.mu);
        Outgoing encoded;
        for (const auto& entry : reg.entries) {
            if (!mayReceive(entry.info, event)) continue;
            const auto client = entry.client.lock();
            if (!client) continue;
            if (!encoded)
                encoded = std::make_shared<const std::string>(base::encodeJSON(base::OrderedJson(event)) + "\n");
            // A full queue drops the event for this client.
            (void)client->queue.try_send(error_code{}, encoded);
        }
    }
    if (event.Depth != 0) return;
    if (const auto engine = triggerEngineSlot().load()) (*engine)->Offer(event);
}

asio::awaitable<void> ServeWS(net::AnyStream stream, WSRequest request, ClientInfo info, WSTimings timings) {
    const auto executor = stream.get_executor();
    co_await asio::co_spawn(executor, serveOnStrand(std::move(stream), std::move(request), std::move(info), timings),
                            asio::use_awaitable);
}

void CloseAllWS() {
    closeMatching([](const ClientInfo&) { return true; }, "server shutdown");
}

void CloseUserWS(const std::string& user) {
    closeMatching([&](const ClientInfo& info) { return info.User == user; }, "account changed");
}

void CloseWSWhere(const std::function<bool(const ClientInfo&)>& predicate) {
    closeMatching(predicate, "access revoked");
}

}  // namespace tessaline::events
