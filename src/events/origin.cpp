#include "events/origin.hpp"

#include <boost/url/parse.hpp>

#include "base/strings.hpp"

namespace tessaline::events {

bool checkSameOrigin(std::optional<std::string_view> origin, std::string_view host, bool overTLS) {
    if (!origin) return true;
    const auto url = boost::urls::parse_uri(*origin);
    if (!url) return false;
    if (!base::equalFold(url->scheme(), overTLS ? "https" : "http")) return false;
    return base::equalFold(url->encoded_host_and_port(), host);
}

}  // namespace tessaline::events
