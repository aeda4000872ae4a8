#include "security/connlimit.hpp"

#include <gtest/gtest.h>

namespace tessaline::security {
namespace {

TEST(ConnLimiter, PerAddressLimit) {
    ConnLimiter limiter(0, 2);
    EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
    EXPECT_TRUE(limiter.Acquire("::ffff:10.0.0.1"));
    EXPECT_FALSE(limiter.Acquire("10.0.0.1"));
    EXPECT_TRUE(limiter.Acquire("10.0.0.2"));
    limiter.Release("10.0.0.1");
    EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
    EXPECT_FALSE(limiter.Acquire("10.0.0.1"));
}

TEST(ConnLimiter, OneIPv6NetworkCountsAsOneAddress) {
    ConnLimiter limiter(0, 2);
    EXPECT_TRUE(limiter.Acquire("2001:db8:1:2::1"));
    EXPECT_TRUE(limiter.Acquire("2001:db8:1:2::2%eth0"));
    EXPECT_FALSE(limiter.Acquire("2001:db8:1:2:ffff::3"));
    EXPECT_TRUE(limiter.Acquire("2001:db8:1:3::1"));
    limiter.Release("2001:db8:1:2::1");
    EXPECT_TRUE(limiter.Acquire("2001:db8:1:2::3"));
}

TEST(ConnLimiter, TotalLimit) {
    ConnLimiter limiter(3, 0);
    EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
    EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
    EXPECT_TRUE(limiter.Acquire("10.0.0.2"));
    EXPECT_FALSE(limiter.Acquire("10.0.0.3"));
    limiter.Release("10.0.0.1");
    EXPECT_TRUE(limiter.Acquire("10.0.0.3"));
}

TEST(ConnLimiter, UnmatchedReleaseChangesNothing) {
    ConnLimiter limiter(1, 1);
    limiter.Release("10.0.0.1");  // nothing held yet
    EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
    EXPECT_FALSE(limiter.Acquire("10.0.0.2"));
    limiter.Release("10.0.0.2");  // total drops, the unknown address stays absent
    EXPECT_FALSE(limiter.Acquire("10.0.0.1"));
    EXPECT_TRUE(limiter.Acquire("10.0.0.2"));
}

TEST(ConnLimiter, NoLimits) {
    ConnLimiter limiter(0, -1);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.Acquire("10.0.0.1"));
}

}  // namespace
}  // namespace tessaline::security
