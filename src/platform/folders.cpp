#include "platform/folders.hpp"

#include <cstdlib>
#include <string_view>

namespace tessaline::platform {

namespace {

// The XDG base-directory rule: the variable when it holds an absolute path
// (relative ones are invalid and ignored), else the fallback under $HOME.
std::string xdgDir(const char* variable, std::string_view underHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    std::string dir = UserHomeDir();
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    dir += underHome;
    return dir;
}

}  // namespace

std::string UserHomeDir() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string UserStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

}  // namespace tessaline::platform
