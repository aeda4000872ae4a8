#include "window/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::window {
namespace {

TEST(Page, ServesOnlyEmbeddedFilesOfItsOwnOrigin) {
    const frontend::Asset* page = pageAsset("app://tessaline/");
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(std::string(page->contentType).starts_with("text/html"));
    ASSERT_NE(pageAsset("app://tessaline/app.js"), nullptr);
    EXPECT_EQ(pageAsset("app://tessaline/app.js?v=1"), pageAsset("app://tessaline/app.js"));

    for (const char* outside : {"app://tessaline/no-such-file.js", "app://other/app.js", "app://tessaline.evil/",
                                "https://tessaline/app.js", "app:/tessaline/", "app://tessaline"}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(pageAsset(outside), nullptr);
    }
}

TEST(Page, KeepsNavigationOnThePage) {
    EXPECT_TRUE(isPageURI("app://tessaline/"));
    EXPECT_TRUE(isPageURI("app://tessaline/#people"));
    for (const char* outside : {"app://tessaline.example/", "https://example.com/", "file:///etc/passwd", "about:blank",
                                "app://tessaline@example.com/"}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(isPageURI(outside));
    }
}

TEST(Page, HandsOnlyWebAddressesToTheBrowser) {
    struct Case {
        const char* uri;
        bool web;
    };
    const std::vector<Case> cases = {
        {"https://example.com/docs", true},
        {"HTTP://example.com", true},
        {"http://192.168.1.4:8080/api/stats", true},
        {"file:///home/user/.ssh/id_ed25519", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"smb://server/share", false},
        {"https://", false},
        {"https:///path", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(isWebURI(c.uri), c.web);
    }
}

TEST(Page, EventScriptCarriesAnyValueAsInertData) {
    base::OrderedJson value = {{"error", "</script><script>alert(1)</script>"},
                               {"line", "quote \" backslash \\ separators \u2028\u2029 end"},
                               {"listening", {"FTP 10.0.0.5:2121"}}};
    const std::string script = eventScript("state", value);
    for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
    EXPECT_EQ(script.find("</script>"), std::string::npos);
    EXPECT_EQ(script.find('<'), std::string::npos);

    const std::string prefix = "window.tessalineEvent && window.tessalineEvent(\"state\", ";
    ASSERT_TRUE(script.starts_with(prefix)) << script;
    ASSERT_TRUE(script.ends_with(");")) << script;
    const std::string argument = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    EXPECT_EQ(base::OrderedJson::parse(argument), value);
}

}  // namespace
}  // namespace tessaline::window
