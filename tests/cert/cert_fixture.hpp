// Helpers shared by the cert tests: scoped environment variables, file
// inspection and test keys and certificates made directly with OpenSSL.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "cert/ossl.hpp"
#include "support/scratch.hpp"

namespace tessaline::cert::testing {

using testsupport::ScopedEnv;

inline std::string readText(const std::string& path) {
    auto text = base::readFile(path);
    return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
}

inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits, or -1 when the file is missing.
inline int permissions(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A quick EC P-256 key.
inline PKeyPtr testKey() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline std::string pkcs8PEM(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return memoryBioText(out.get());
}

struct TestPair {
    std::string certificate;
    std::string key;
};

// A certificate with the given common names whose validity ends
// `secondsLeft` from now (negative: already expired).
inline TestPair testCertificate(const char* subjectCN, const char* issuerCN, long secondsLeft) {
    PKeyPtr key = testKey();
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    auto setCN = [](X509_NAME* name, const char* cn) {
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1,
                                   -1, 0);
    };
    setCN(X509_get_subject_name(cert.get()), subjectCN);
    setCN(X509_get_issuer_name(cert.get()), issuerCN);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -400L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), secondsLeft);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    return {memoryBioText(out.get()), pkcs8PEM(key.get())};
}

inline X509Ptr loadCertificate(const std::string& path) {
    const std::string text = readText(path);
    BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

inline PKeyPtr loadPrivateKey(const std::string& path) {
    const std::string text = readText(path);
    BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return PKeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

}  // namespace tessaline::cert::testing
