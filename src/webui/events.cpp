/*
 * Fans events out to the connected pages. Publish encodes an event and offers it to each live
 * page's queue, while Serve, one coroutine per page, creates the socket, upgrades it and keeps it
 * alive until it ends. The list holds only weak pointers, so it never prolongs a page's life. Its
 * mutex guards that list and is released before each co_await.
 */
#include "webui/events.hpp"

#include <boost/asio/post.hpp>

#include "events/queued_socket.hpp"

namespace tessaline::webui {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The page sends nothing but pongs and a close.
constexpr std::size_t kReadLimit = 1024;

}  // namespace

void EventHub::Publish(std::string_view event, const base::OrderedJson& value) {
    const auto message = std::make_shared<const std::string>(
        base::encodeJSON(base::OrderedJson{{"event", event}, {"value", value}}));
    std::lock_guard lock(mu_);
    for (const auto& weak : pages_) {
        if (auto page = weak.lock()) page->Offer(message);
    }
}

asio::awaitable<void> EventHub::Serve(net::AnyStream stream, http::request<http::string_body> request) {
    auto page =
        std::make_shared<events::QueuedSocket>(std::move(stream), timings_, kPageQueueCapacity, kReadLimit);
    bool room = false;
    {
        std::lock_guard lock(mu_);
        // Ended pages stay listed until this sweep, so it must come before the count: with 16
        // entries of which 3 have expired, 13 remain and the new page has room.
        std::erase_if(pages_, [](const std::weak_ptr<events::QueuedSocket>& weak) { return weak.expired(); });
        room = pages_.size() < kMaxPages;
    }
    if (!room) {
        co_await page->Refuse(request, http::status::service_unavailable, "too many pages");
        co_return;
    }
    if (!co_await page->Accept(request)) co_return;  // the WebSocket layer has answered
    {
        std::lock_guard lock(mu_);
        pages_.push_back(page);
    }
    co_await page->Serve();
}

void EventHub::CloseAll() {
    std::lock_guard lock(mu_);
    for (const auto& weak : pages_) {
        if (auto page = weak.lock()) {
            // The transport is closed on the socket's own executor, so that this doesn't run
            // alongside its other handlers. The lambda's shared pointer keeps the page alive until
            // then.
            page->EndQueue();
            asio::post(page->Executor(), [page] { page->CloseTransport(); });
        }
    }
    pages_.clear();
}

}  // namespace tessaline::webui
