#include "config/webhook_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::config {
namespace {

security::IPAddr ip(const char* text) {
    auto parsed = security::ParseIP(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(security::IPAddr{});
}

TEST(AddressRule, PublicAndLocalModes) {
    struct Case {
        const char* address;
        bool blockedPublic;
        bool blockedLocal;
    };
    const Case cases[] = {
        {"8.8.8.8", false, false},
        {"2606:4700::1111", false, false},
        {"127.0.0.1", true, false},
        {"::1", true, false},
        {"10.1.2.3", true, false},
        {"172.31.0.1", true, false},
        {"192.168.1.10", true, false},
        {"fd12::1", true, false},
        {"::ffff:192.168.1.10", true, false},  // mapped addresses count as IPv4
        {"0.0.0.0", true, true},
        {"::", true, true},
        {"169.254.1.1", true, true},
        {"fe80::1", true, true},
        {"224.0.0.5", true, true},
        {"239.1.1.1", true, true},
        {"ff02::1", true, true},
        {"169.254.169.254", true, true},  // cloud metadata, never reachable
        {"100.100.100.200", true, true},
        {"fd00:ec2::254", true, true},
        {"168.63.129.16", true, true},
        {"100.64.0.1", true, false},  // shared address space: local mode only
        {"198.51.100.7", true, false},
        {"2001:db8::1", true, false},
        {"240.0.0.1", true, true},
        {"2002::1", true, true},
        {"192.88.99.1", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPrivateIP(ip(c.address)), c.blockedPublic) << c.address;
        EXPECT_EQ(blockedIP(ip(c.address), false), c.blockedPublic) << c.address;
        EXPECT_EQ(blockedIP(ip(c.address), true), c.blockedLocal) << c.address;
    }
}

TEST(WebhookURL, Checks) {
    struct Case {
        const char* url;
        bool local;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"https://example.com/hook", false, ""},
        {"HTTPS://example.com:8443/x?y=1", false, ""},
        {"http://example.com/hook", false, "only HTTPS URLs are allowed for webhooks"},
        {"http://example.com/hook", true, ""},
        {"ftp://example.com/", true, "webhook URLs must start with http:// or https://"},
        {"example.com/hook", false, "only HTTPS URLs are allowed for webhooks"},
        {"https:///path", false, "webhook URL has no host"},
        {"https://user:pw@example.com/", false, "credentials in webhook URL are not allowed; use headers"},
        {"https://exa%25mple.com/", false, "webhook URL host must not contain a zone ID"},
        {"https://127.0.0.1/", false, "webhook URL points to non-public IP 127.0.0.1"},
        {"http://127.0.0.1:8080/", true, ""},
        {"https://[::1]/", false, "webhook URL points to non-public IP ::1"},
        {"https://169.254.169.254/latest", true, "webhook URL points to non-public IP 169.254.169.254"},
        {"https://[::ffff:10.0.0.1]/", false, "webhook URL points to non-public IP 10.0.0.1"},
        // Numbers the name resolver reads as IPv4 addresses are literals too.
        {"https://2130706433/", false, "webhook URL points to non-public IP 127.0.0.1"},
        {"https://0x7f000001/", false, "webhook URL points to non-public IP 127.0.0.1"},
        {"https://0177.0.0.1/", false, "webhook URL points to non-public IP 127.0.0.1"},
        {"https://127.1:8443/", false, "webhook URL points to non-public IP 127.0.0.1"},
        {"https://10.1/", false, "webhook URL points to non-public IP 10.0.0.1"},
        {"https://0xa9.254.43518/", true, "webhook URL points to non-public IP 169.254.169.254"},
        {"http://2130706433/", true, ""},
        {"https://134744072/", false, ""},  // 8.8.8.8
        {"https://1.2.3.4.5/", false, ""},  // not a number form: a name, checked when connecting
    };
    for (const auto& c : cases) {
        const base::Error err = validateWebhookURL(c.url, c.local);
        EXPECT_EQ(err ? err.message() : "", c.message) << c.url << " local=" << c.local;
    }
}

TEST(WebhookURL, UnparsableURLIsWrapped) {
    const base::Error err = validateWebhookURL("https://exa mple.com/", false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("invalid webhook URL: ")) << err.message();
}

}  // namespace
}  // namespace tessaline::config
