// Bytes from the kernel's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::base {

// n random bytes; aborts the process if the kernel cannot supply them (a
// system without a working random source cannot run this program safely).
std::string randomBytes(size_t n);
uint64_t randomUint64();
// Lower-case hexadecimal of bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace tessaline::base
