// Whether the program runs inside a package sandbox, where the package
// system, not the program, decides about starting with the computer.
#pragma once

#include <string>

namespace tessaline::platform {

// Inside Flatpak (FLATPAK_ID set, or the sandbox's info file present) or
// Snap (SNAP set).
bool RunningInSandbox();

// The same with the Flatpak info file looked for at `flatpakInfoPath`.
bool runningInSandbox(const std::string& flatpakInfoPath);

}  // namespace tessaline::platform
