// The pieces between webhook delivery and its HTTP client: the request as the
// delivery hands it over, the request error that results and logs show with
// the URL's details hidden, and the address check of the dial.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "events/webhook.hpp"
#include "security/netaddr.hpp"

namespace tessaline::events {

// A failed HTTP request: `<Op> "<url>": <inner>`, where Op is the first
// request's method written like "Post" and the URL the one that failed. Its
// cause is the inner error, so cancellation stays recognisable through it.
inline constexpr base::ErrorKind kRequestError{"webhook request"};
// `url` must be a parsed URL's text (it then needs no escapes in quotes).
base::Error requestError(std::string_view method, std::string_view url, base::Error inner);

// True for a non-empty HTTP token (method names, header names).
bool isHTTPToken(std::string_view text);

struct OutboundRequest {
    std::string method;  // an HTTP token in upper case
    std::string url;     // passed the webhook URL check
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Sends `request` with `client`'s connections and redirect policy and reads
// up to 64 KiB of the final response's body. Blocks until the response
// status is known; ending `ctx` aborts the request. Failures are request
// errors; the inner error is `ctx`'s own when it ended.
base::Result<int> sendWebhookRequest(WebhookClient& client, const base::ContextPtr& ctx,
                                     const OutboundRequest& request);

// The installed self-target guard with a number that changes whenever a
// guard is installed or removed, so connections checked under an earlier
// guard are not reused under a later one.
struct GuardSnapshot {
    SelfTargetGuard guard;
    uint64_t generation = 0;
};
std::shared_ptr<const GuardSnapshot> currentGuardSnapshot();

// The addresses `host` resolved to (IPv4-mapped ones already read as IPv4,
// as ParseIP does), judged for a connection to `port` as written in the URL:
// every address must pass the address rule of the mode and `guard`, or the
// dial fails before any connection is tried.
base::Result<std::vector<security::IPAddr>> checkResolvedAddresses(std::string_view host, std::string_view port,
                                                                   const std::vector<security::IPAddr>& resolved,
                                                                   bool local, const SelfTargetGuard& guard);

}  // namespace tessaline::events
