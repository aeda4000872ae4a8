#include "cert/hostkeys.hpp"

#include <filesystem>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/random.hpp"
#include "cert/keydir.hpp"
#include "cert/keyfile.hpp"
#include "cert/openssh_key.hpp"
#include "cert/ossl.hpp"

namespace tessaline::cert {

namespace {

constexpr size_t kRSAHostKeyBits = 3072;
constexpr size_t kEd25519KeyBytes = 32;
constexpr std::string_view kHostKeyComment = "tessaline host key";

base::Result<HostKey> parseHostKey(const std::string& text, const std::string& path) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr)
        return base::fail(base::Error(base::format("parse %s: not an unencrypted SSH private key", path)));
    return HostKey(key);
}

base::Result<std::string> newRSAHostKey() {
    auto key = generateRSAKey(kRSAHostKeyBits);
    if (!key) return base::fail(key.error());
    return typeSpecificPrivateKeyPEM(key->get());
}

base::Result<std::string> newEd25519HostKey() {
    auto key = generateKey("ED25519");
    if (!key) return base::fail(key.error());
    std::string seed(kEd25519KeyBytes, '\0');
    std::string publicKey(kEd25519KeyBytes, '\0');
    size_t seedLength = seed.size();
    size_t publicLength = publicKey.size();
    if (EVP_PKEY_get_raw_private_key(key->get(), reinterpret_cast<unsigned char*>(seed.data()), &seedLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(publicKey.data()), &publicLength) != 1)
        return base::fail(opensslError("export Ed25519 key"));
    return openSSHEd25519PrivateKey(seed, publicKey, kHostKeyComment, static_cast<uint32_t>(base::randomUint64()));
}

// Loads the key at `path`, generating and writing it first when the file
// does not exist.
base::Result<HostKey> ensureHostKey(const std::string& path, base::Result<std::string> (*generate)()) {
    auto existing = base::readFile(path);
    if (existing) return parseHostKey(*existing, path);
    if (!existing.error().is(base::kNotExist)) return base::fail(existing.error());
    auto fresh = generate();
    if (!fresh) return base::fail(fresh.error());
    if (base::Error err = writeKeyFile(path, *fresh)) return base::fail(err);
    return parseHostKey(*fresh, path);
}

base::Result<std::string> inKeyDir(const char* name) {
    auto dir = KeyDir();
    if (!dir) return base::fail(dir.error());
    return (std::filesystem::path(*dir) / name).string();
}

}  // namespace

base::Result<HostKey> EnsureSSHHostKey(const std::string& path) {
    auto file = path.empty() ? inKeyDir("ssh_host_rsa_key") : base::Result<std::string>(path);
    if (!file) return base::fail(file.error());
    return ensureHostKey(*file, newRSAHostKey);
}

base::Result<HostKey> EnsureEd25519HostKey(const std::string& path) {
    auto file = path.empty() ? inKeyDir("ssh_host_ed25519_key") : base::Result<std::string>(path + ".ed25519");
    if (!file) return base::fail(file.error());
    return ensureHostKey(*file, newEd25519HostKey);
}

}  // namespace tessaline::cert
