// SSH host keys of the SFTP service, generated once and kept.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <type_traits>

#include "base/error.hpp"

namespace tessaline::cert {

struct HostKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
// A private key the SSH server signs with.
using HostKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, HostKeyFree>;

// The RSA host key at `path` ("ssh_host_rsa_key" in the key folder when
// empty). An existing file is used as it is, in any unencrypted PEM or
// OpenSSH form; a missing one is generated as RSA-3072 and written as a
// PKCS #1 PEM block. A file that exists but cannot be read or parsed is an
// error and is left alone.
base::Result<HostKey> EnsureSSHHostKey(const std::string& path);

// The Ed25519 host key beside the configured RSA key `path` (its name with
// ".ed25519" appended), or "ssh_host_ed25519_key" in the key folder when
// `path` is empty. A missing key is generated and written in the OpenSSH
// private-key format with the comment "tessaline host key".
base::Result<HostKey> EnsureEd25519HostKey(const std::string& path);

}  // namespace tessaline::cert
