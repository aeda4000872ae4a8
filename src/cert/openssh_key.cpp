#include "cert/openssh_key.hpp"

#include <openssl/evp.h>

namespace tessaline::cert {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
// Without a cipher the private section is padded to this block size.
constexpr size_t kBlockSize = 8;
constexpr size_t kLineLength = 70;

void putUint32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putString(std::string& out, std::string_view s) {
    putUint32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace

std::string openSSHEd25519PrivateKey(std::string_view seed, std::string_view publicKey, std::string_view comment,
                                     uint32_t checkInt) {
    std::string publicBlob;
    putString(publicBlob, kKeyType);
    putString(publicBlob, publicKey);

    std::string privateSection;
    putUint32(privateSection, checkInt);
    putUint32(privateSection, checkInt);
    putString(privateSection, kKeyType);
    putString(privateSection, publicKey);
    putString(privateSection, std::string(seed) + std::string(publicKey));  // private key is seed || public key
    putString(privateSection, comment);
    for (char pad = 1; privateSection.size() % kBlockSize != 0; ++pad) privateSection.push_back(pad);

    std::string blob(kMagic);
    putString(blob, "none");  // cipher
    putString(blob, "none");  // key derivation
    putString(blob, "");      // key derivation options
    putUint32(blob, 1);       // number of keys
    putString(blob, publicBlob);
    putString(blob, privateSection);

    const std::string encoded = base64(blob);
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t at = 0; at < encoded.size(); at += kLineLength) {
        pem.append(encoded, at, kLineLength);
        pem.push_back('\n');
    }
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    return pem;
}

}  // namespace tessaline::cert
