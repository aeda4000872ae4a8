// Address text as the FTP engine shows and compares it: IPv4-mapped IPv6
// addresses are their IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::ftpserver {

// The address with an IPv4-mapped IPv6 address turned into IPv4.
boost::asio::ip::address canonicalIP(const boost::asio::ip::address& ip);
// The canonical address in `text`, or nothing when it is no IP address.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);
// host:port, an IPv6 host in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tessaline::ftpserver
