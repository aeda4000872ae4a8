// Resolution of account homes inside the shared root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::auth {

// The absolute, link-resolved path of `home` taken relative to `root`. The
// home may use "/" or "\" as separators; a leading separator does not make
// it absolute. Drive-letter homes, ".." climbing out, and homes whose real
// location (after following links) is outside the real root are refused.
// The home itself need not exist yet.
base::Result<std::string> SafeJoin(std::string_view root, std::string_view home);

}  // namespace tessaline::auth
