// The webhook URL check, given any text as the URL, in both modes.
//
// Invariants: allowing the local network only ever allows more (a URL that
// passes for public targets passes with the local network allowed too); a
// URL that passes has a scheme its mode allows and a host, and when that
// host, read the way delivery reads it, is an address literal, the address
// is one the mode may reach.
#include <netdb.h>

#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "check.hpp"
#include "config/webhook_url.hpp"
#include "security/netaddr.hpp"

using tessaline::fuzz::check;
namespace config = tessaline::config;

namespace {

// The addresses the system's resolver reads the host as without a lookup:
// the standard literals, and numbers such as "2130706433" as IPv4.
std::vector<tessaline::security::IPAddr> numericAddresses(const std::string& host) {
    std::vector<tessaline::security::IPAddr> found;
    if (host.find('\0') != std::string::npos) return found;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (const auto ip = tessaline::security::ParseIP(text)) found.push_back(*ip);
    }
    freeaddrinfo(list);
    return found;
}

void checkAccepted(std::string_view url, bool local) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    check(parsed.has_value(), "an accepted URL parses");
    const std::string scheme = tessaline::base::toLower(parsed->scheme());
    check(scheme == "https" || (local && scheme == "http"), "an accepted URL has a scheme its mode allows");
    // The host as the webhook client connects to it.
    const std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                                  : std::string(parsed->host());
    check(!host.empty(), "an accepted URL has a host");
    for (const auto& ip : numericAddresses(host))
        check(!config::blockedIP(ip, local), "an accepted URL's address literal is reachable in its mode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const bool publicPasses = !config::validateWebhookURL(url, false);
    const bool localPasses = !config::validateWebhookURL(url, true);
    check(!publicPasses || localPasses, "a URL allowed for public targets is allowed with the local network too");
    if (publicPasses) checkAccepted(url, false);
    if (localPasses) checkAccepted(url, true);
    return 0;
}
