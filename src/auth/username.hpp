// Rules for account names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::auth {

// The form used to detect names that would collide: trimmed, without
// trailing dots and spaces, in lower case.
std::string NormalizeUsername(std::string_view name);

// 1 to 64 letters, digits, '.', '_', '@' or '-', starting and ending with a
// letter or digit, and not a reserved device name (CON, COM1, LPT9.txt, ...),
// which would make the account's folder unusable on some clients.
base::Error ValidateUsername(std::string_view name);

}  // namespace tessaline::auth
