#include "security/ipfilter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaline::security {
namespace {

std::vector<std::string> strings(const IPNets& nets) {
    std::vector<std::string> out;
    for (const auto& n : nets) out.push_back(n.String());
    return out;
}

IPNets nets(const std::vector<std::string>& entries) {
    auto parsed = MakeIPNets(entries);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : IPNets{};
}

TEST(MakeIPNets, AcceptedForms) {
    const auto parsed = MakeIPNets({" 192.168.1.7 ", "", "  ", "2001:DB8::1", "10.1.2.3/8", "2001:db8:abcd:12::/48",
                                    "::ffff:10.0.0.1", "::ffff:10.9.0.0/112", "0.0.0.0/0"});
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(strings(*parsed), (std::vector<std::string>{"192.168.1.7/32", "2001:db8::1/128", "10.0.0.0/8",
                                                          "2001:db8:abcd::/48", "10.0.0.1/32", "10.9.0.0/16",
                                                          "0.0.0.0/0"}));
    EXPECT_TRUE(MakeIPNets({})->empty());
}

TEST(MakeIPNets, FirstBadEntryFailsTheList) {
    struct Case {
        std::vector<std::string> entries;
        const char* message;
    } cases[] = {
        {{"10.0.0.0/33"}, R"(invalid IP/CIDR "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33)"},
        {{"10.0.0.1", " example.com ", "also bad"},
         R"(invalid IP/CIDR "example.com": invalid CIDR address: example.com)"},
        {{"2001:db8::/129"}, R"(invalid IP/CIDR "2001:db8::/129": invalid CIDR address: 2001:db8::/129)"},
        {{"10.0.0.0/"}, R"(invalid IP/CIDR "10.0.0.0/": invalid CIDR address: 10.0.0.0/)"},
        {{"10.0.0.0/+8"}, R"(invalid IP/CIDR "10.0.0.0/+8": invalid CIDR address: 10.0.0.0/+8)"},
        {{"10.0.0.0/8/8"}, R"(invalid IP/CIDR "10.0.0.0/8/8": invalid CIDR address: 10.0.0.0/8/8)"},
        {{"fe80::1%eth0"}, R"(invalid IP/CIDR "fe80::1%eth0": invalid CIDR address: fe80::1%eth0)"},
        {{"1.2.3.4\t/8"}, R"(invalid IP/CIDR "1.2.3.4\t/8": invalid CIDR address: 1.2.3.4	/8)"},
    };
    for (const auto& c : cases) {
        const auto parsed = MakeIPNets(c.entries);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(IpInNets, MembershipKeepsFamiliesApart) {
    const IPNets list = nets({"10.0.0.0/8", "fe80::/10", "2001:db8::/32"});
    struct Case {
        const char* address;
        bool in;
    } cases[] = {
        {"10.255.0.1", true},     {"::ffff:10.1.2.3", true}, {"11.0.0.1", false},
        {"fe80::1%eth0", true},   {"2001:db8:ff::1", true},  {"2001:db9::1", false},
        {"", false},              {"not-an-ip", false},      {"10.1.2.3:21", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ipInNets(c.address, list), c.in) << c.address;

    EXPECT_FALSE(ipInNets("10.1.2.3", nets({"::/0"})));
    EXPECT_FALSE(ipInNets("2001:db8::1", nets({"0.0.0.0/0"})));
}

class AddressLists : public ::testing::Test {
protected:
    void TearDown() override {
        SetIPWhitelist({});
        SetIPBlacklist({});
    }
};

TEST_F(AddressLists, AllowAndBlockPrecedence) {
    EXPECT_TRUE(IPAllowed("10.1.2.3"));
    EXPECT_TRUE(IPAllowed("not-an-ip"));

    SetIPBlacklist(nets({"10.0.0.0/8"}));
    EXPECT_FALSE(IPAllowed("10.1.2.3"));
    EXPECT_TRUE(IPAllowed("192.168.1.1"));

    SetIPWhitelist(nets({"192.168.1.0/24"}));
    SetIPBlacklist(nets({"192.168.1.7"}));
    EXPECT_FALSE(IPAllowed("192.168.1.7"));
    EXPECT_TRUE(IPAllowed("192.168.1.8"));
    EXPECT_FALSE(IPAllowed("192.168.2.1"));
    EXPECT_FALSE(IPAllowed("not-an-ip"));
    EXPECT_FALSE(IPAllowed(""));

    SetIPWhitelist(nets({"10.1.2.3/8"}));
    SetIPBlacklist({});
    EXPECT_TRUE(IPAllowed("10.200.0.1"));
    EXPECT_FALSE(IPAllowed("11.0.0.1"));
}

TEST_F(AddressLists, StoredListIsACopy) {
    IPNets list = nets({"10.0.0.0/8"});
    SetIPWhitelist(list);
    list.clear();
    EXPECT_EQ(loadNets(true)->size(), 1u);
    EXPECT_TRUE(loadNets(false)->empty());
}

TEST_F(AddressLists, ReadersNeverSeeAHalfBuiltList) {
    // Both lists allow 10.1.2.3 and refuse 192.0.2.1; a reader that saw an
    // empty or partial list would decide otherwise.
    const IPNets a = nets({"172.16.0.0/12", "10.0.0.0/8"});
    const IPNets b = nets({"10.1.2.0/24", "172.16.0.0/12", "198.51.100.0/24"});
    SetIPWhitelist(a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                if (!IPAllowed("10.1.2.3") || IPAllowed("192.0.2.1")) ++wrong;
            }
        });
    for (int i = 0; i < 2000; ++i) SetIPWhitelist(i % 2 ? a : b);
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tessaline::security
