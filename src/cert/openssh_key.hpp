// The OpenSSH private-key file format ("openssh-key-v1"), unencrypted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::cert {

// The PEM-armoured OpenSSH private-key file of an Ed25519 key given by its
// 32-byte seed and 32-byte public key. `checkInt` is the random number that
// readers compare twice to detect a wrong passphrase.
std::string openSSHEd25519PrivateKey(std::string_view seed, std::string_view publicKey, std::string_view comment,
                                     uint32_t checkInt);

}  // namespace tessaline::cert
