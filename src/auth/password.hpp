// Password rules and bcrypt hashing, as offered to other rooms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::auth {

// Shortest password the admin API and the desktop accept, in characters.
inline constexpr size_t kMinPasswordLength = 8;

// Fails when the password has fewer than kMinPasswordLength Unicode
// characters.
base::Error CheckNewPassword(std::string_view plain);
// CheckNewPassword, then HashPassword.
base::Result<std::string> HashNewPassword(std::string_view plain);

// bcrypt hash at cost 10 in modular crypt form; at most 72 bytes.
base::Result<std::string> HashPassword(std::string_view plain);
// True when the stored text is a bcrypt hash rather than a plain password.
bool IsPasswordHash(std::string_view stored);
// Checks a password against a stored hash or a stored plain password.
bool VerifyPassword(std::string_view stored, std::string_view given);

}  // namespace tessaline::auth
