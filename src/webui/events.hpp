// The page's event socket in browser mode: every "state" and "log" event of
// the desktop service goes to each connected page as one WebSocket text
// message {"event": name, "value": value}.
//
// Publish never waits: each page has a bounded queue, and an event that
// finds it full is dropped for that page (the page asks for the state again
// when it loads).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "events/stream.hpp"
#include "net/any_stream.hpp"

namespace tessaline::events {
class QueuedSocket;
}  // namespace tessaline::events

namespace tessaline::webui {

inline constexpr std::size_t kMaxPages = 16;
inline constexpr std::size_t kPageQueueCapacity = 256;

// The event stream's timings, with a page pinged every 25 seconds.
inline events::WSTimings pageTimings() {
    events::WSTimings timings;
    timings.pingInterval = std::chrono::seconds(25);
    return timings;
}

class EventHub {
public:
    explicit EventHub(events::WSTimings timings = pageTimings()) : timings_(timings) {}

    // Queues the event for every connected page. Any thread.
    void Publish(std::string_view event, const base::OrderedJson& value);

    // Upgrades `request` (already checked by the caller: token, Host,
    // Origin) and serves events to the page until it goes away or CloseAll.
    // The stream's executor must be a strand. With kMaxPages pages
    // connected, the request is answered 503 instead.
    boost::asio::awaitable<void> Serve(net::AnyStream stream,
                                       boost::beast::http::request<boost::beast::http::string_body> request);

    // Ends every page's socket; pages that connect later are served again.
    void CloseAll();

private:
    const events::WSTimings timings_;
    std::mutex mu_;
    std::vector<std::weak_ptr<events::QueuedSocket>> pages_;
};

}  // namespace tessaline::webui
