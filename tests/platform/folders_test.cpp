#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessaline::platform {
namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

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
