// Owning handles for OpenSSL objects and the error text of a failed call.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::cert {

template <auto Free>
struct OsslFree {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free>>;

// "<what>: <OpenSSL's reason>", clearing OpenSSL's error queue.
base::Error opensslError(std::string_view what);

// A new RSA key of the given size, or a new key of a type without
// parameters ("ED25519").
base::Result<PKeyPtr> generateRSAKey(size_t bits);
base::Result<PKeyPtr> generateKey(const char* type);

// The private key in its algorithm's own PEM form: "RSA PRIVATE KEY"
// (PKCS #1) for RSA, "EC PRIVATE KEY" (SEC 1) for EC.
base::Result<std::string> typeSpecificPrivateKeyPEM(EVP_PKEY* key);

// Everything written to a memory BIO.
std::string memoryBioText(BIO* bio);

}  // namespace tessaline::cert
