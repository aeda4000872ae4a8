#include "cert/ossl.hpp"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>

#include "base/format.hpp"

namespace tessaline::cert {

base::Error opensslError(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return base::Error(base::format("%s failed", what));
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return base::Error(base::format("%s: %s", what, reason));
}

base::Result<PKeyPtr> generateRSAKey(size_t bits) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    if (!key) return base::fail(opensslError("generate RSA key"));
    return key;
}

base::Result<PKeyPtr> generateKey(const char* type) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) return base::fail(opensslError(base::format("generate %s key", type)));
    return key;
}

base::Result<std::string> typeSpecificPrivateKeyPEM(EVP_PKEY* key) {
    std::unique_ptr<OSSL_ENCODER_CTX, OsslFree<OSSL_ENCODER_CTX_free>> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
        return base::fail(opensslError("encode private key"));
    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) return base::fail(opensslError("encode private key"));
    std::string pem(reinterpret_cast<const char*>(data), length);
    OPENSSL_clear_free(data, length);
    return pem;
}

std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace tessaline::cert
