// The live event stream: Publish fans events out to connected WebSocket
// clients and to the running trigger engine; ServeWS serves one client.
//
// Producers never wait: each delivery is a non-blocking put into a bounded
// queue, and an event that finds the queue full is dropped for that consumer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "events/client_info.hpp"
#include "events/event.hpp"
#include "net/any_stream.hpp"

namespace tessaline::events {

// Receives every published event of depth 0: the running trigger engine.
// Offer must return at once; when its queue is full the event is dropped.
class PublishedEventSink {
public:
    virtual ~PublishedEventSink() = default;
    virtual void Offer(const Event& event) = 0;
};

// Installs the trigger engine that Publish feeds; nullptr clears the slot.
void SetCurrentTriggerEngine(std::shared_ptr<PublishedEventSink> engine);
// Clears the slot only while it still holds `engine`, so an engine that
// stops late cannot remove its successor.
void ClearCurrentTriggerEngine(const PublishedEventSink* engine);
// What the slot holds, or null.
std::shared_ptr<PublishedEventSink> CurrentPublishedEventSink();

// Stamps a missing time with now, converts it to UTC, and delivers the event
// to every WebSocket client that may see it (administrators, clients without
// a user name, and clients of the event's user) and, at depth 0, to the
// current trigger engine.
void Publish(Event event);

// Registry limits.
inline constexpr std::size_t kMaxWSClients = 256;
inline constexpr std::size_t kMaxWSClientsPerUser = 16;
// Capacity of each client's outgoing queue.
inline constexpr std::size_t kWSQueueCapacity = 64;
// Largest message a client may send.
inline constexpr std::size_t kWSReadLimit = 4096;

// Timing of a served client.
struct WSTimings {
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(54);
    // A client that sends no pong for this long is dropped.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);
    // A write that does not finish within this time drops the client.
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    // Limit for the close handshake when a client is closed.
    std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(1);
};

namespace http = boost::beast::http;
using WSRequest = http::request<http::string_body>;

// Upgrades `request`, already read from `stream`, to a WebSocket and serves
// events to it until it goes away. The stream's executor must be a strand
// (or a single-threaded io_context): every operation on the client runs
// there. The stream is consumed; a refusal answers on it and closes it:
// 503 "too many websocket clients" when the registry is full, 403 for an
// "Origin" of another site, and the WebSocket layer's own answer for a
// request that is not a valid upgrade.
boost::asio::awaitable<void> ServeWS(net::AnyStream stream, WSRequest request, ClientInfo info,
                                     WSTimings timings = {});

// Each closes the matching clients with status 1001 ("going away") and its
// reason, and returns when every close handshake has finished or run out of
// time (after which the connection is closed regardless). Called
// from a thread that runs the clients' io_context, it starts the closes and
// returns without waiting, since waiting there could hold up the thread that
// has to send them.
void CloseAllWS();                       // reason "server shutdown"
void CloseUserWS(const std::string& user);  // exact user name; reason "account changed"
void CloseWSWhere(const std::function<bool(const ClientInfo&)>& predicate);  // reason "access revoked"

}  // namespace tessaline::events
