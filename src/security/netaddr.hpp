// IP address texts: parsing, the address key that blocking and per-address
// limits count by, and the host part of a connection's remote address.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::security {

// An IPv4 or IPv6 address. IPv4 addresses use the first four bytes.
struct IPAddr {
    std::array<uint8_t, 16> Bytes{};
    bool V4 = false;

    std::size_t size() const { return V4 ? 4 : 16; }
    // Dotted decimal for IPv4, the standard compressed form for IPv6.
    std::string String() const;
    bool operator==(const IPAddr&) const = default;
};

// Parses a plain address in dotted decimal or IPv6 text form, without zone,
// port or brackets. IPv4-mapped IPv6 addresses come back as IPv4.
std::optional<IPAddr> ParseIP(std::string_view text);

// The address without its zone suffix (from "%" on).
std::string_view cutZone(std::string_view address);

// The address key: IPv4 (also IPv4-mapped) in dotted form, any other IPv6
// address reduced to its /64 network ("2001:db8:1:2::/64"), anything that is
// not an IP address unchanged. Zone suffixes are ignored.
std::string bfKey(std::string_view address);

// The host part of "host:port" or "[v6host]:port" (brackets removed), or the
// whole text when it cannot be split that way. Listeners with a textual peer
// address use this.
std::string TryExtractIP(std::string_view remoteAddr);

// The host text of a socket peer address (as from accept4, or an Asio
// endpoint's data()/size()): dotted form for IPv4 and IPv4-mapped IPv6, the
// compressed IPv6 form otherwise, with "%zone" for scoped link-local peers.
// Empty for other address families.
std::string TryExtractIP(const sockaddr* peer, socklen_t length);

}  // namespace tessaline::security
