#include "platform/sandbox.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tessaline::platform {
namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool runningInSandbox(const std::string& flatpakInfoPath) {
    return isSet("FLATPAK_ID") || isSet("SNAP") || ::access(flatpakInfoPath.c_str(), F_OK) == 0;
}

bool RunningInSandbox() { return runningInSandbox("/.flatpak-info"); }

}  // namespace tessaline::platform
