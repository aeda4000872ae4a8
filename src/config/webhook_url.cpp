#include "config/webhook_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <boost/url/parse.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::config {
namespace {

using security::IPAddr;
using security::IPNet;
using security::IPNets;

IPNets nets(std::initializer_list<const char*> entries) {
    std::vector<std::string> texts(entries.begin(), entries.end());
    auto made = security::MakeIPNets(texts);
    return made ? *made : IPNets{};
}

const IPNets& metadataNets() {
    static const IPNets list = nets({"169.254.169.254/32", "168.63.129.16/32", "100.100.100.200/32",
                                     "fd00:ec2::254/128"});
    return list;
}

const IPNets& nonPublicNets() {
    static const IPNets list = nets({"168.63.129.16/32", "0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24",
                                     "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                                     "240.0.0.0/4", "::/96", "::ffff:0:0:0/96", "2001::/32", "192.88.99.0/24",
                                     "64:ff9b::/96", "64:ff9b:1::/48", "100::/64", "2001:db8::/32", "2002::/16",
                                     "fc00::/7", "fec0::/10"});
    return list;
}

const IPNets& reservedNets() {
    static const IPNets list = nets({"0.0.0.0/8", "240.0.0.0/4", "64:ff9b::/96", "64:ff9b:1::/48", "::/96",
                                     "::ffff:0:0:0/96", "2001::/32", "192.88.99.0/24", "2002::/16", "fec0::/10"});
    return list;
}

const IPNets& loopbackOrPrivateNets() {
    static const IPNets list =
        nets({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
    return list;
}

// Unspecified, link-local unicast and multicast, interface-local and any
// multicast: addresses no webhook should ever reach.
const IPNets& neverReachableNets() {
    static const IPNets list = nets({"0.0.0.0/32", "::/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/24",
                                     "ff02::/16", "ff01::/16", "224.0.0.0/4", "ff00::/8"});
    return list;
}

bool inNets(const IPAddr& ip, const IPNets& list) {
    for (const auto& net : list) {
        if (net.Contains(ip)) return true;
    }
    return false;
}

// The address a host name stands for without a lookup. Besides the standard
// forms, the system's name resolver reads one to four numbers in decimal,
// octal or hex as an IPv4 address ("2130706433", "0x7f.1", "0177.0.0.1"),
// so delivery would connect to that address.
std::optional<IPAddr> hostAddress(const std::string& host) {
    if (auto ip = security::ParseIP(host)) return ip;
    in_addr numeric{};
    if (inet_aton(host.c_str(), &numeric) == 0) return std::nullopt;
    IPAddr ip;
    std::memcpy(ip.Bytes.data(), &numeric.s_addr, 4);
    ip.V4 = true;
    return ip;
}

}  // namespace

bool isPrivateIP(const IPAddr& ip) {
    return inNets(ip, loopbackOrPrivateNets()) || inNets(ip, neverReachableNets()) || inNets(ip, nonPublicNets());
}

bool blockedIP(const IPAddr& ip, bool local) {
    if (!local) return isPrivateIP(ip);
    if (inNets(ip, metadataNets())) return true;
    if (inNets(ip, loopbackOrPrivateNets())) return false;
    return inNets(ip, neverReachableNets()) || inNets(ip, reservedNets());
}

base::Error validateWebhookURL(std::string_view url, bool local) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return base::errorf("invalid webhook URL: %w", base::Error(parsed.error().message()));
    const std::string scheme = base::toLower(parsed->scheme());
    if (scheme != "https" && !(local && scheme == "http")) {
        if (local) return base::Error("webhook URLs must start with http:// or https://");
        return base::Error("only HTTPS URLs are allowed for webhooks");
    }
    const std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                                 ? std::string(parsed->host_address())
                                 : std::string(parsed->host());
    if (host.empty()) return base::Error("webhook URL has no host");
    if (parsed->has_userinfo()) return base::Error("credentials in webhook URL are not allowed; use headers");
    const std::string_view encodedHost = parsed->encoded_host();
    if (host.find('%') != std::string::npos || encodedHost.find('%') != std::string_view::npos)
        return base::Error("webhook URL host must not contain a zone ID");
    if (auto ip = hostAddress(host); ip && blockedIP(*ip, local))
        return base::Error(base::format("webhook URL points to non-public IP %s", ip->String()));
    return {};
}

}  // namespace tessaline::config
