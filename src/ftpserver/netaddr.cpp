#include "ftpserver/netaddr.hpp"

#include "base/syserr.hpp"

namespace tessaline::ftpserver {

namespace ip = boost::asio::ip;

ip::address canonicalIP(const ip::address& addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    return addr;
}

std::optional<ip::address> parseIP(std::string_view text) {
    boost::system::error_code ec;
    const ip::address addr = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return canonicalIP(addr);
}

std::string endpointText(const ip::tcp::endpoint& ep) {
    return base::joinHostPort(canonicalIP(ep.address()).to_string(), ep.port());
}

}  // namespace tessaline::ftpserver
