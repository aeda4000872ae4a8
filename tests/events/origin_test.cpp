#include "events/origin.hpp"

#include <gtest/gtest.h>

namespace tessaline::events {
namespace {

TEST(CheckSameOrigin, AcceptsOnlyTheServersOwnOrigin) {
    const struct {
        std::optional<std::string_view> origin;
        std::string_view host;
        bool overTLS;
        bool accepted;
    } cases[] = {
        {std::nullopt, "example.com", false, true},
        {"http://example.com", "example.com", false, true},
        {"HTTP://Example.COM:8080", "example.com:8080", false, true},
        {"https://example.com:8443", "example.com:8443", true, true},
        {"http://user@example.com", "example.com", false, true},
        // another host, or the same host on another port
        {"http://evil.example", "example.com", false, false},
        {"http://example.com:8081", "example.com:8080", false, false},
        {"http://example.com:80", "example.com", false, false},
        // the scheme must match the connection
        {"https://example.com", "example.com", false, false},
        {"http://example.com", "example.com", true, false},
        {"ws://example.com", "example.com", false, false},
        // not a URL at all
        {"", "example.com", false, false},
        {"null", "example.com", false, false},
        {"example.com", "example.com", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkSameOrigin(c.origin, c.host, c.overTLS), c.accepted)
            << (c.origin ? *c.origin : "(no origin)") << " vs " << c.host << (c.overTLS ? " over TLS" : "");
    }
}

}  // namespace
}  // namespace tessaline::events
