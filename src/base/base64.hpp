// Base64 of RFC 4648 with the standard alphabet and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::base {

// The decoded bytes, or nothing when `text` is not canonical padded base64
// (wrong length, a character outside the alphabet, padding in the middle,
// or pad bits that are not zero).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tessaline::base
