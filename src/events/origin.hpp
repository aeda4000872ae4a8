// The same-origin rule for WebSocket upgrades.
#pragma once

#include <optional>
#include <string_view>

namespace tessaline::events {

// True when a request may be upgraded: it has no "Origin" header, or the
// origin is an http or https URL whose scheme matches the connection ("https"
// over TLS, "http" otherwise) and whose host and port equal the request's
// "Host", both ignoring case.
bool checkSameOrigin(std::optional<std::string_view> origin, std::string_view host, bool overTLS);

}  // namespace tessaline::events
