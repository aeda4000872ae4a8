#include "platform/language.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace tessaline::platform {
namespace {

using testsupport::ScopedEnv;

TEST(LocaleNames, TerritoryAndPortableLocales) {
    struct Case {
        std::string locale, territory;
        bool portable;
    };
    const Case cases[] = {
        {"pt_BR.UTF-8", "BR", false},
        {"de_DE@euro", "DE", false},
        {"sr_rs.UTF-8@latin", "RS", false},
        {"en", "", false},
        {"", "", false},
        {"C", "", true},
        {"C.UTF-8", "", true},
        {"POSIX", "", true},
        {"Ca_ES", "ES", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localeTerritory(c.locale), c.territory) << c.locale;
        EXPECT_EQ(isPortableLocale(c.locale), c.portable) << c.locale;
    }
}

TEST(LocaleNames, MessagesLocaleAndRegionFollowTheVariablesInTheirOrder) {
    struct Case {
        const char* what;
        std::optional<std::string> lcAll, lcMessages, lcAddress, lang;
        std::string locale, region;
    };
    const Case cases[] = {
        {"LANG alone", std::nullopt, std::nullopt, std::nullopt, "vi_VN.UTF-8", "vi_VN.UTF-8", ""},
        {"LC_MESSAGES before LANG", std::nullopt, "ja_JP.UTF-8", std::nullopt, "vi_VN.UTF-8", "ja_JP.UTF-8", ""},
        {"LC_ALL before everything", "ko_KR.UTF-8", "ja_JP.UTF-8", "pt_BR.UTF-8", "vi_VN.UTF-8", "ko_KR.UTF-8",
         "KR"},
        {"LC_ADDRESS names the region", std::nullopt, std::nullopt, "pt_BR.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "BR"},
        {"empty values count as unset", "", "", "", "zh_TW.UTF-8", "zh_TW.UTF-8", ""},
        {"the portable locale has no name", "C", std::nullopt, "pt_BR.UTF-8", "vi_VN.UTF-8", "", ""},
        {"portable messages stop the search", std::nullopt, "POSIX", std::nullopt, "vi_VN.UTF-8", "", ""},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv all("LC_ALL", c.lcAll), messages("LC_MESSAGES", c.lcMessages), address("LC_ADDRESS", c.lcAddress),
            lang("LANG", c.lang);
        EXPECT_EQ(UserLocale(), c.locale) << c.what;
        EXPECT_EQ(UserRegion(), c.region) << c.what;
    }
}

}  // namespace
}  // namespace tessaline::platform
