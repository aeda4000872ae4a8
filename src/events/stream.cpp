#include "events/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/shared_slot.hpp"
#include "events/origin.hpp"
#include "events/queued_socket.hpp"

namespace tessaline::events {

namespace {

namespace asio = boost::asio;

// Close statuses.
constexpr uint16_t kGoingAway = 1001;
constexpr uint16_t kTryAgainLater = 1013;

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

// One WebSocket client from its upgrade request to its end, on the
// connection's strand; the registry and Publish reach it from any thread.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::AnyStream stream, ClientInfo clientInfo, const WSTimings& timings)
        : socket(std::make_shared<QueuedSocket>(std::move(stream), timings, kWSQueueCapacity, kWSReadLimit)),
          info(std::move(clientInfo)) {}

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    asio::any_io_executor executor() { return socket->Executor(); }

    // Serves the upgrade request until the client goes away.
    asio::awaitable<void> serve(WSRequest request) {
        bool room = false;
        {
            auto& reg = registry();
            std::shared_lock lock(reg.mu);
            room = hasRoom(reg.entries, info);
        }
        if (!room) {
            co_await socket->Refuse(request, http::status::service_unavailable, "too many websocket clients");
            co_return;
        }
        std::optional<std::string_view> origin;
        if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
        if (!checkSameOrigin(origin, request[http::field::host], socket->OverTLS())) {
            co_await socket->Refuse(request, http::status::forbidden, "origin not allowed");
            co_return;
        }
        if (!co_await socket->Accept(request)) co_return;  // the WebSocket layer has answered the request
        if (!registerSelf()) {
            socket->EndQueue();
            co_await socket->CloseWith(kTryAgainLater, "too many clients");
            co_return;
        }
        co_await socket->Serve();  // ends the queue
        unregister(shared_from_this());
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

    const std::shared_ptr<QueuedSocket> socket;
    const ClientInfo info;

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
};

bool mayReceive(const ClientInfo& info, const Event& event) {
    return info.IsAdmin || info.User.empty() || info.User == event.User;
}

asio::awaitable<void> serveOnStrand(net::AnyStream stream, WSRequest request, ClientInfo info, WSTimings timings) {
    auto client = std::make_shared<Client>(std::move(stream), std::move(info), timings);
    co_await client->serve(std::move(request));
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
        client->socket->EndQueue();
        mayWait = mayWait && client->mayWaitForExecutor();
        asio::co_spawn(client->executor(), client->socket->CloseWith(kGoingAway, reason),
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
        QueuedSocket::Outgoing encoded;
        for (const auto& entry : reg.entries) {
            if (!mayReceive(entry.info, event)) continue;
            const auto client = entry.client.lock();
            if (!client) continue;
            if (!encoded)
                encoded = std::make_shared<const std::string>(base::encodeJSON(base::OrderedJson(event)) + "\n");
            // A full queue drops the event for this client.
            client->socket->Offer(encoded);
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
