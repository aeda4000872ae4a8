#include "api/query.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>

namespace tessaline::api {

std::optional<std::string> queryValue(const Request& request, std::string_view name) {
    const auto url = boost::urls::parse_uri_reference(request.message.target());
    if (!url) return std::nullopt;
    const auto params = url->params();
    const auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return std::string((*found).value);
}

int boundedCount(const std::optional<std::string>& text, int fallback, int max) {
    if (!text || text->empty()) return fallback;
    int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, err] = std::from_chars(text->data(), end, value);
    if (stop != end) return fallback;
    // Digits too many for the type are still a number above the maximum.
    if (err == std::errc::result_out_of_range) return text->front() == '-' ? fallback : max;
    if (err != std::errc() || value <= 0) return fallback;
    return static_cast<int>(std::min<int64_t>(value, max));
}

}  // namespace tessaline::api
