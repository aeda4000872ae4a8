// This computer's names and addresses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// The computer's host name; empty when it cannot be read.
std::string HostName();

// The addresses of every network interface, all families, as address texts
// without zone; empty when the interfaces cannot be listed.
std::vector<std::string> InterfaceAddresses();

// Resolves a host name to all its addresses (any family) within `limit`;
// nothing when the lookup fails or takes longer.
std::optional<std::vector<std::string>> ResolveHost(std::string_view host, std::chrono::milliseconds limit);

}  // namespace tessaline::platform
