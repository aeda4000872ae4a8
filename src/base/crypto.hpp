// Cryptographic primitives over OpenSSL 3, in the shapes this system uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::base {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// scrypt (RFC 7914) with a memory limit large enough for the given cost.
Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
                           size_t keyLength);

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed
// by the 16-byte tag. `open` fails when the tag does not match.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad = {});
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad = {});

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tessaline::base
