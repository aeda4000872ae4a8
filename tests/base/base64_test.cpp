// Base64 decoding: what Basic authentication credentials arrive in.
#include <gtest/gtest.h>

#include "base/base64.hpp"

using namespace tessaline::base;

TEST(Base64, Decode) {
    const struct {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWxpY2U6c2VjcmV0IHBhc3M=", "alice:secret pass"},
        {"AP8A", std::string("\0\xff\0", 3)},
        {"+/+/", "\xfb\xff\xbf"},
        {"YQ", std::nullopt},        // padding missing
        {"YWJ", std::nullopt},       // length not a multiple of four
        {"YQ=a", std::nullopt},      // padding followed by data
        {"Y===", std::nullopt},      // too much padding
        {"YQ==YWJj", std::nullopt},  // padding in the middle
        {"YR==", std::nullopt},      // pad bits not zero
        {"YWJ=", std::nullopt},      // pad bits not zero
        {"YW-j", std::nullopt},      // URL alphabet
        {"YW j", std::nullopt},      // white space
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in), c.want) << c.in;
}
