// Outbound webhook safety that needs no network: which addresses a webhook
// may reach, and the check of a webhook URL when a trigger is validated.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "security/netaddr.hpp"

namespace tessaline::config {

// The public-mode address rule: true for loopback, private, unspecified,
// link-local, multicast and other non-public ranges.
bool isPrivateIP(const security::IPAddr& ip);

// The address rule of either mode. With `local` set, loopback and private
// addresses are reachable, but cloud metadata and reserved ranges never are.
bool blockedIP(const security::IPAddr& ip, bool local);

// Checks a webhook URL: scheme (https, or http too with `local`), a host,
// no user information, no zone, and no blocked address literal; a host that
// the name resolver reads as a number ("2130706433", "0x7f.0.0.1") is such a
// literal. Other host names pass here and are checked when connecting.
base::Error validateWebhookURL(std::string_view url, bool local);

}  // namespace tessaline::config
