#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaline::platform {
namespace {

bool hasLoopback(const std::vector<std::string>& addresses) {
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; });
}

TEST(Host, InterfacesIncludeLoopbackWithoutZones) {
    const auto addresses = InterfaceAddresses();
    EXPECT_TRUE(hasLoopback(addresses));
    for (const auto& a : addresses) EXPECT_EQ(a.find('%'), std::string::npos) << a;
    EXPECT_FALSE(HostName().empty());
}

TEST(Host, ResolveAnswersAddressesOrNothing) {
    const auto local = ResolveHost("localhost", std::chrono::seconds(2));
    ASSERT_TRUE(local);
    EXPECT_TRUE(hasLoopback(*local));
    const auto literal = ResolveHost("192.0.2.44", std::chrono::seconds(2));
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, std::vector<std::string>(literal->size(), "192.0.2.44"));
    EXPECT_FALSE(ResolveHost("no-such-host.invalid", std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tessaline::platform
