#include "platform/folders.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessaline::platform {
namespace {

using testsupport::ScopedEnv;

struct FolderCase {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string config;
    std::string state;
};

TEST(UserDirs, FollowXdgVariablesThenHome) {
    const FolderCase cases[] = {
        {"xdg set", "/x/conf", "/home/u", "/x/conf", "/x/conf"},
        {"xdg unset", std::nullopt, "/home/u", "/home/u/.config", "/home/u/.local/state"},
        {"xdg empty", "", "/home/u/", "/home/u/.config", "/home/u/.local/state"},
        {"xdg relative is ignored", "rel/conf", "/home/u", "/home/u/.config", "/home/u/.local/state"},
        {"nothing known", std::nullopt, std::nullopt, "", ""},
        {"empty home", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv home("HOME", c.home);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv state("XDG_STATE_HOME", c.xdg);
        EXPECT_EQ(UserConfigDir(), c.config);
        EXPECT_EQ(UserStateDir(), c.state);
    }
}

}  // namespace
}  // namespace tessaline::platform
