#include "security/netaddr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace tessaline::security {
namespace {

TEST(AddressKey, Forms) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.168.1.10", "192.168.1.10"},
        {"::ffff:192.168.1.10", "192.168.1.10"},
        {"10.0.0.1%eth0", "10.0.0.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:0:1::5", "2001:db8:0:1::/64"},  // a single zero group stays
        {"1:0:0:1:2:3:4:5", "1:0:0:1::/64"},       // the longest zero run is compressed
        {"::1", "::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"not-an-ip", "not-an-ip"},
        {"host%zone", "host"},
        {"010.0.0.1", "010.0.0.1"},  // leading zeros: not an address
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bfKey(c.address), c.key) << c.address;
}

TEST(ParseIP, AcceptsPlainAddressesOnly) {
    EXPECT_TRUE(ParseIP("1.2.3.4"));
    EXPECT_TRUE(ParseIP("2001:db8::1"));
    for (const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4:21", "[::1]", "fe80::1%eth0", " 1.2.3.4", "::g"})
        EXPECT_FALSE(ParseIP(bad)) << bad;
    EXPECT_FALSE(ParseIP(std::string_view("1.2.3.4\0x", 9)));
    const auto mapped = ParseIP("::ffff:1.2.3.4");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->V4);
    EXPECT_EQ(mapped->String(), "1.2.3.4");
}

TEST(TryExtractIP, HostPartOfText) {
    struct Case {
        const char* remote;
        const char* host;
    } cases[] = {
        {"1.2.3.4:21", "1.2.3.4"},
        {"[2001:db8::1]:22", "2001:db8::1"},
        {"[fe80::1%eth0]:22", "fe80::1%eth0"},
        {"localhost:8080", "localhost"},
        {"1.2.3.4:", "1.2.3.4"},
        // Not splittable: the whole text comes back.
        {"1.2.3.4", "1.2.3.4"},
        {"2001:db8::1", "2001:db8::1"},
        {"[::1]", "[::1]"},
        {"[::1]x:22", "[::1]x:22"},
        {"[::1]:22:23", "[::1]:22:23"},
        {"a]:22", "a]:22"},
        {"a:[22]", "a:[22]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TryExtractIP(std::string_view(c.remote)), c.host) << c.remote;
}

TEST(TryExtractIP, HostOfSocketAddress) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(21);
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    EXPECT_EQ(TryExtractIP(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), "10.1.2.3");

    const auto v6Text = [](const char* text, uint32_t scope) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_scope_id = scope;
        inet_pton(AF_INET6, text, &v6.sin6_addr);
        return TryExtractIP(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    };
    EXPECT_EQ(v6Text("::ffff:10.1.2.3", 0), "10.1.2.3");
    EXPECT_EQ(v6Text("2001:db8::1", 0), "2001:db8::1");
    EXPECT_EQ(v6Text("fe80::1", 999999), "fe80::1%999999");
    if (const unsigned lo = if_nametoindex("lo")) {
        EXPECT_EQ(v6Text("fe80::1", lo), "fe80::1%lo");
    }

    EXPECT_EQ(TryExtractIP(reinterpret_cast<const sockaddr*>(&v4), sizeof v4 - 1), "");
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(TryExtractIP(reinterpret_cast<const sockaddr*>(&local), sizeof local), "");
}

}  // namespace
}  // namespace tessaline::security
