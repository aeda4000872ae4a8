#include "security/ipfilter.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/shared_slot.hpp"
#include "base/strings.hpp"

namespace tessaline::security {

namespace {

// Clears every bit of `ip` beyond the first `prefix` bits.
IPAddr maskTo(IPAddr ip, int prefix) {
    for (std::size_t i = 0; i < ip.size(); ++i) {
        const int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
        ip.Bytes[i] &= static_cast<uint8_t>(0xff00u >> keep);
    }
    return ip;
}

// Parses "address/prefix". The address's own text decides the family; an
// IPv6 range lying wholly inside ::ffff:0:0/96 is the matching IPv4 range.
std::optional<IPNet> parseCIDR(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view addressText = text.substr(0, slash);
    const std::string_view prefixText = text.substr(slash + 1);
    const auto parsed = ParseIP(addressText);
    if (!parsed || prefixText.empty()) return std::nullopt;
    const bool writtenAsV6 = addressText.find(':') != std::string_view::npos;
    const int maxBits = writtenAsV6 ? 128 : 32;
    int prefix = 0;
    for (const char c : prefixText) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
        if (prefix > maxBits) return std::nullopt;
    }
    if (!writtenAsV6 || parsed->V4) {
        // An IPv4-mapped text with a prefix below 96 reaches past the mapped
        // block: take it as the IPv6 range it spells.
        if (writtenAsV6 && prefix < 96) {
            IPAddr v6;
            v6.Bytes[10] = v6.Bytes[11] = 0xff;
            std::copy_n(parsed->Bytes.begin(), 4, v6.Bytes.begin() + 12);
            return IPNet{maskTo(v6, prefix), prefix};
        }
        const int v4Prefix = writtenAsV6 ? prefix - 96 : prefix;
        return IPNet{maskTo(*parsed, v4Prefix), v4Prefix};
    }
    return IPNet{maskTo(*parsed, prefix), prefix};
}

base::SharedSlot<IPNets>& listSlot(bool whitelist) {
    static base::SharedSlot<IPNets> allow(std::make_shared<const IPNets>());
    static base::SharedSlot<IPNets> block(std::make_shared<const IPNets>());
    return whitelist ? allow : block;
}

}  // namespace

bool IPNet::Contains(const IPAddr& ip) const {
    return ip.V4 == Network.V4 && maskTo(ip, PrefixLength) == Network;
}

std::string IPNet::String() const { return Network.String() + "/" + std::to_string(PrefixLength); }

base::Result<IPNets> MakeIPNets(const std::vector<std::string>& entries) {
    IPNets nets;
    for (const std::string& raw : entries) {
        const std::string_view entry = base::trimSpace(raw);
        if (entry.empty()) continue;
        if (const auto ip = ParseIP(entry)) {
            nets.push_back(IPNet{*ip, ip->V4 ? 32 : 128});
            continue;
        }
        const auto net = parseCIDR(entry);
        if (!net) {
            return base::fail(base::errorf("invalid IP/CIDR %q: %w", entry,
                                           base::Error(base::format("invalid CIDR address: %s", entry))));
        }
        nets.push_back(*net);
    }
    return nets;
}

void SetIPWhitelist(IPNets nets) { listSlot(true).store(std::make_shared<const IPNets>(std::move(nets))); }

void SetIPBlacklist(IPNets nets) { listSlot(false).store(std::make_shared<const IPNets>(std::move(nets))); }

std::shared_ptr<const IPNets> loadNets(bool whitelist) { return listSlot(whitelist).load(); }

bool ipInNets(std::string_view address, const IPNets& nets) {
    if (address.empty()) return false;
    const auto ip = ParseIP(cutZone(address));
    if (!ip) return false;
    for (const IPNet& net : nets)
        if (net.Contains(*ip)) return true;
    return false;
}

bool IPAllowed(std::string_view address) {
    const auto blocked = loadNets(false);
    if (!blocked->empty() && ipInNets(address, *blocked)) return false;
    const auto allowed = loadNets(true);
    if (!allowed->empty()) return ipInNets(address, *allowed);
    return true;
}

}  // namespace tessaline::security
