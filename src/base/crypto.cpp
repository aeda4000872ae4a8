#include "base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace tessaline::base {
namespace {

Error opensslError(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(std::string(what) + " failed");
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error(std::string(what) + ": " + buf);
}

std::string digestOf(const char* name, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), out, &len) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr int kTagLength = 16;

}  // namespace

std::string sha256(std::string_view data) { return digestOf("SHA256", data); }

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len) == nullptr)
        return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
                           size_t keyLength) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    if (!kdf) return fail(opensslError("scrypt"));
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return fail(opensslError("scrypt"));
    // scrypt needs 128*N*r bytes (plus a little); OpenSSL's default cap is 32 MiB.
    uint64_t maxMem = 128 * n * r * 2 + (1u << 20);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
        OSSL_PARAM_construct_end(),
    };
    std::string key(keyLength, '\0');
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) return fail(opensslError("scrypt"));
    return key;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
    if (key.size() != 32) return fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    size_t nonceLen = nonce.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLen), OSSL_PARAM_construct_end()};
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, params) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) != 1)
        return fail(opensslError("aes-gcm"));
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        return fail(opensslError("aes-gcm"));
    std::string out(plain.size() + kTagLength, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return fail(opensslError("aes-gcm"));
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, dst + plain.size()) != 1)
        return fail(opensslError("aes-gcm"));
    return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
    if (key.size() != 32) return fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
    if (sealed.size() < kTagLength) return fail(Error("cipher: message authentication failed"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    size_t nonceLen = nonce.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLen), OSSL_PARAM_construct_end()};
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, params) != 1 ||
        EVP_DecryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) != 1)
        return fail(opensslError("aes-gcm"));
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        return fail(opensslError("aes-gcm"));
    const size_t textLen = sealed.size() - kTagLength;
    std::string out(textLen, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(textLen)) != 1)
        return fail(opensslError("aes-gcm"));
    std::string tag(sealed.substr(textLen));
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
        ERR_clear_error();
        return fail(Error("cipher: message authentication failed"));
    }
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaline::base
