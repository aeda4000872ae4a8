// The process-wide address allow list and block list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "security/netaddr.hpp"

namespace tessaline::security {

// An IPv4 or IPv6 network: an address whose bits beyond the prefix are clear.
struct IPNet {
    IPAddr Network;
    int PrefixLength = 0;

    bool Contains(const IPAddr& ip) const;
    // "10.0.0.0/8", "2001:db8::/32".
    std::string String() const;
    bool operator==(const IPNet&) const = default;
};

using IPNets = std::vector<IPNet>;

// Converts configured entries into networks. Entries are trimmed and empty
// ones skipped; a plain address becomes a one-address network (IPv4-mapped
// IPv6 counts as IPv4), anything else must be CIDR notation. The first bad
// entry fails the whole list: invalid IP/CIDR "<entry>": invalid CIDR address: <entry>.
base::Result<IPNets> MakeIPNets(const std::vector<std::string>& entries);

// Replace the allow list or the block list as a whole; an empty list means
// the list does not apply.
void SetIPWhitelist(IPNets nets);
void SetIPBlacklist(IPNets nets);
// The list currently in force (never null).
std::shared_ptr<const IPNets> loadNets(bool whitelist);

// Whether `address` (a host text, zone suffix allowed) is in one of `nets`.
// Texts that are not IP addresses are in no list.
bool ipInNets(std::string_view address, const IPNets& nets);

// The admission check for a client address: refused when the block list
// holds it; otherwise, with an allow list, allowed only when it holds it.
bool IPAllowed(std::string_view address);

}  // namespace tessaline::security
