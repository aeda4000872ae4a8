// The front end as the program embeds it: the page's files by request path,
// and the tray texts by language.
#include "frontend/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tessaline::frontend {
namespace {

// Views the embedded bytes in place without copying, so the result is valid only as long as the
// asset's bytes are.
std::string_view text(const Asset& asset) {
    return {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()};
}

TEST(FrontendAssets, ThePageAndWhatItLoads) {
    // The root has no file of its own: the lookup maps it to /index.html, as the path check below
    // shows.
    const Asset* page = findAsset("/");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    const std::string_view html = text(*page);
    EXPECT_TRUE(html.starts_with("<!doctype html>"));
    EXPECT_NE(html.find("<title>Tessaline</title>"), std::string_view::npos);
    EXPECT_NE(html.find("Content-Security-Policy"), std::string_view::npos);

    const Asset* script = findAsset("/app.js");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
    // A size floor rather than exact content, so the script can change while an empty or stub file
    // still fails.
    EXPECT_GT(script->bytes.size(), 1000u);
    const Asset* styles = findAsset("/app.css");
    ASSERT_NE(styles, nullptr);
    EXPECT_EQ(styles->contentType, "text/css; charset=utf-8");
}

TEST(FrontendAssets, LookupByRequestTarget) {
    struct Case {
        std::string_view target;
        std::string_view path;  // empty: not found
    };
    // A query or fragment is cut off before the lookup, so /app.js?v=2 finds /app.js. The rest
    // must match exactly: letter case, the leading slash and a trailing slash all count, and
    // /../app.js is not resolved to /app.js.
    for (const Case& c : {Case{"/index.html", "/index.html"}, Case{"/app.js?v=2", "/app.js"},
                          Case{"/#token=abc", "/index.html"}, Case{"/?x", "/index.html"}, Case{"", ""},
                          Case{"app.js", ""}, Case{"/APP.JS", ""}, Case{"/app", ""}, Case{"/../app.js", ""},
                          Case{"/app.js/", ""}, Case{"/zzz", ""}}) {
        const Asset* asset = findAsset(c.target);
        if (c.path.empty()) {
            EXPECT_EQ(asset, nullptr) << c.target;
        } else {
            ASSERT_NE(asset, nullptr) << c.target;
            EXPECT_EQ(asset->path, c.path) << c.target;
        }
    }
}

TEST(FrontendAssets, SortedByPathForTheLookup) {
    const auto files = assets();
    EXPECT_TRUE(std::ranges::is_sorted(files, {}, &Asset::path));
    // In a sorted list equal paths would be neighbours, so finding no equal pair proves that each
    // path occurs once.
    EXPECT_EQ(std::ranges::adjacent_find(files, {}, &Asset::path), files.end());
}

// A language without texts, such as "de" or the empty string, falls back to English, while a key
// unknown even there gives an empty text. The %s stays in the text for the caller to fill.
TEST(TrayTexts, LanguageThenEnglish) {
    EXPECT_EQ(trayText("en", "tipSharing"), "Tessaline \u2013 sharing");
    EXPECT_EQ(trayText("ja", "quit"), "終了");
    EXPECT_EQ(trayText("pt", "sharing"), "Compartilhando: %s");
    EXPECT_EQ(trayText("de", "quit"), "Quit");
    EXPECT_EQ(trayText("", "cancel"), "Cancel");
    EXPECT_EQ(trayText("en", "unknown"), "");
}

TEST(TrayTexts, EveryLanguageHasEveryKey) {
    for (std::string_view language : {"en", "vi", "zh", "ja", "ko", "pt"}) {
        for (const TrayText& english : trayTexts()) {
            // The English entries serve as the list of required keys. A key that exists only in
            // another language goes unnoticed here.
            if (english.language != "en") continue;
            const bool found = std::ranges::any_of(
                trayTexts(), [&](const TrayText& t) { return t.language == language && t.key == english.key; });
            EXPECT_TRUE(found) << language << " " << english.key;
        }
    }
}

}  // namespace
}  // namespace tessaline::frontend
