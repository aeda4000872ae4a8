#include "security/netaddr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tessaline::security {

namespace {

// Longest valid IPv6 text (with an embedded IPv4 tail) is 45 bytes; anything
// longer is rejected before it reaches inet_pton.
constexpr std::size_t kMaxAddressText = 64;

bool isV4Mapped(const std::array<uint8_t, 16>& b) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b.data(), prefix, sizeof prefix) == 0;
}

IPAddr fromV6Bytes(const uint8_t* bytes) {
    IPAddr a;
    std::memcpy(a.Bytes.data(), bytes, 16);
    if (isV4Mapped(a.Bytes)) {
        std::memmove(a.Bytes.data(), a.Bytes.data() + 12, 4);
        std::fill(a.Bytes.begin() + 4, a.Bytes.end(), 0);
        a.V4 = true;
    }
    return a;
}

// Splits "host:port" the way network address texts are written: a host
// holding colons must be in brackets, and nothing may follow the port.
std::optional<std::string_view> splitHost(std::string_view hostport) {
    const auto lastColon = hostport.rfind(':');
    if (lastColon == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t afterHost;  // first index after the host (and its brackets)
    if (hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos || close + 1 != lastColon) return std::nullopt;
        host = hostport.substr(1, close - 1);
        afterHost = close + 1;
        if (host.find('[') != std::string_view::npos) return std::nullopt;
    } else {
        host = hostport.substr(0, lastColon);
        afterHost = lastColon;
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
            return std::nullopt;
    }
    if (hostport.find_first_of("[]", afterHost) != std::string_view::npos) return std::nullopt;
    return host;
}

}  // namespace

std::string IPAddr::String() const {
    char buf[INET6_ADDRSTRLEN];
    const char* text = inet_ntop(V4 ? AF_INET : AF_INET6, Bytes.data(), buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::optional<IPAddr> ParseIP(std::string_view text) {
    if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string z(text);
    uint8_t buf[16];
    if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
        IPAddr a;
        std::memcpy(a.Bytes.data(), buf, 4);
        a.V4 = true;
        return a;
    }
    if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return fromV6Bytes(buf);
    return std::nullopt;
}

std::string_view cutZone(std::string_view address) {
    const auto percent = address.find('%');
    return percent == std::string_view::npos ? address : address.substr(0, percent);
}

std::string bfKey(std::string_view address) {
    address = cutZone(address);
    auto ip = ParseIP(address);
    if (!ip) return std::string(address);
    if (ip->V4) return ip->String();
    std::fill(ip->Bytes.begin() + 8, ip->Bytes.end(), 0);
    return ip->String() + "/64";
}

std::string TryExtractIP(std::string_view remoteAddr) {
    const auto host = splitHost(remoteAddr);
    return std::string(host ? *host : remoteAddr);
}

std::string TryExtractIP(const sockaddr* peer, socklen_t length) {
    if (peer == nullptr) return {};
    if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, peer, sizeof in);
        IPAddr a;
        std::memcpy(a.Bytes.data(), &in.sin_addr, 4);
        a.V4 = true;
        return a.String();
    }
    if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, peer, sizeof in6);
        const IPAddr a = fromV6Bytes(in6.sin6_addr.s6_addr);
        std::string text = a.String();
        if (!a.V4 && in6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            text += '%';
            text += if_indextoname(in6.sin6_scope_id, name) ? std::string(name)
                                                             : std::to_string(in6.sin6_scope_id);
        }
        return text;
    }
    return {};
}

}  // namespace tessaline::security
