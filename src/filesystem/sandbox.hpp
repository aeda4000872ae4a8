// The sandbox rule for client paths, and the names of upload staging files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::filesystem {

// Staging files of uploads start with this prefix (see transfer.hpp).
inline constexpr std::string_view kTempPrefix = ".tessaline-upload-";

// Client-facing test: the name starts with the staging prefix in any mix of
// case. Clients can never name such entries and listings never show them.
bool isReservedTempName(std::string_view name);

// Server-side test: exactly the prefix followed by 16 lower-case hex digits,
// the names this server gives its staging files.
bool isServerTempName(std::string_view name);

// Maps a client path (slashes and backslashes both separate, absolute or
// relative, always taken from the home) onto a cleaned path relative to the
// home: "." for the home itself, otherwise the components joined by "/".
// Refuses anything that could leave the home or that names a staging file,
// a name ending in a dot or space, or a reserved device name.
base::Result<std::string> resolvePath(std::string_view clientPath);

}  // namespace tessaline::filesystem
