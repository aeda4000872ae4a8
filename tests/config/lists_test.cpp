#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tessaline::config {
namespace {

struct PortsCase {
    std::string text;
    PortRange want;
};

TEST(ParsePassivePorts, AcceptsPortsAndRangesWithinLimits) {
    const PortsCase cases[] = {
        {"", {0, 0}},
        {" \t ", {0, 0}},
        {"2121", {2121, 2121}},
        {"1024", {1024, 1024}},
        {"65535", {65535, 65535}},
        {" 50000 - 50100 ", {50000, 50100}},
        {"1024-65535", {1024, 65535}},
        {"40000-40000", {40000, 40000}},
    };
    for (const auto& c : cases) {
        const auto got = ParsePassivePorts(c.text);
        ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error().message();
        EXPECT_EQ(*got, c.want) << '"' << c.text << '"';
    }
}

struct PortsErrorCase {
    std::string text;
    std::string message;
};

TEST(ParsePassivePorts, RejectsWithTheMessageOfItsShape) {
    const std::string single = ": use a port between 1024 and 65535";
    const std::string range = ": use A-B with 1024 <= A <= B <= 65535";
    const PortsErrorCase cases[] = {
        {"1023", "invalid passive port \"1023\"" + single},
        {" 65536 ", "invalid passive port \" 65536 \"" + single},
        {"0", "invalid passive port \"0\"" + single},
        {"ftp", "invalid passive port \"ftp\"" + single},
        {"50000,50100", "invalid passive port \"50000,50100\"" + single},
        {"99999999999999999999", "invalid passive port \"99999999999999999999\"" + single},
        {"\t1023", "invalid passive port \"\\t1023\"" + single},
        {"50100-50000", "invalid passive port range \"50100-50000\"" + range},
        {"1023-2000", "invalid passive port range \"1023-2000\"" + range},
        {"2000-65536", "invalid passive port range \"2000-65536\"" + range},
        {"1-2-3", "invalid passive port range \"1-2-3\"" + range},
        {"-2000", "invalid passive port range \"-2000\"" + range},
        {"2000-", "invalid passive port range \"2000-\"" + range},
        {"a-b", "invalid passive port range \"a-b\"" + range},
    };
    for (const auto& c : cases) {
        const auto got = ParsePassivePorts(c.text);
        ASSERT_FALSE(got.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(SplitList, KeepsTrimmedNonEmptyItemsInOrder) {
    EXPECT_EQ(SplitList(" a, ,b, "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitList("10.0.0.0/8,\t192.168.1.5 ,,::1"), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5", "::1"}));
    EXPECT_TRUE(SplitList("").empty());
    EXPECT_TRUE(SplitList(" , ,").empty());
}

}  // namespace
}  // namespace tessaline::config
