// Reading the query of a request's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"

namespace tessaline::api {

// The first value of the query parameter `name`, decoded; nothing when the
// target has no such parameter.
std::optional<std::string> queryValue(const Request& request, std::string_view name);

// A count given as text: a whole number above 0, capped at `max`. Anything
// else (missing, not a number, 0 or below) gives `fallback`.
int boundedCount(const std::optional<std::string>& text, int fallback, int max);

}  // namespace tessaline::api
