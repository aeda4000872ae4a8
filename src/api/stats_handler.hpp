// The HTTP handler for the statistics view ("/api/stats").
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/principal.hpp"

namespace tessaline::api {

namespace http = boost::beast::http;

// GET only (405 "method not allowed" otherwise). The answer is the view of
// GetStats as JSON; an anonymous caller that is not an administrator (which
// is what `principal == nullptr` means) sees no blocked entries and only the
// type, size, protocol and time of recent events.
http::response<http::string_body> StatsHandler(const http::request<http::string_body>& request,
                                               const Principal* principal);

}  // namespace tessaline::api
