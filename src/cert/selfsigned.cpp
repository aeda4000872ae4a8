#include "cert/selfsigned.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cert/ossl.hpp"

namespace tessaline::cert {

namespace {

constexpr size_t kKeyBits = 3072;
constexpr size_t kSerialBytes = 16;  // serial numbers below 2^128
constexpr long kBackdateSeconds = 60L * 60;
constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr long kRenewWithinSeconds = 30L * 24 * 60 * 60;

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES_free>>;

// A host name goes into the certificate only when it is a valid DNS name
// text (IA5 without spaces); anything else would make the extension invalid.
bool usableHostName(std::string_view name) {
    if (base::trimSpace(name).empty()) return false;
    for (const char c : name)
        if (c <= ' ' || c > '~') return false;
    return true;
}

bool loopbackOrLinkLocal(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
    }
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6);
}

base::Error addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return opensslError("certificate extension");
    return {};
}

base::Error addGeneralName(GENERAL_NAMES* names, int type, const std::string& value) {
    ASN1_STRING* text = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (text == nullptr || name == nullptr || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
        ASN1_STRING_free(text);
        GENERAL_NAME_free(name);
        return opensslError("certificate names");
    }
    GENERAL_NAME_set0_value(name, type, text);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
        GENERAL_NAME_free(name);
        return opensslError("certificate names");
    }
    return {};
}

// The names a client may use to reach this computer: "localhost", then the
// host name when it has one.
std::vector<std::string> certificateDNSNames() {
    std::vector<std::string> names{"localhost"};
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && usableHostName(host)) names.emplace_back(host);
    return names;
}

// Their addresses as 4 or 16 raw bytes: the loopback addresses, then every
// interface address that is neither loopback nor link-local, in the order
// the system lists them.
std::vector<std::string> certificateIPAddresses() {
    std::vector<std::string> addresses;
    const in_addr loop4{htonl(INADDR_LOOPBACK)};
    addresses.emplace_back(reinterpret_cast<const char*>(&loop4), sizeof loop4);
    addresses.emplace_back(reinterpret_cast<const char*>(&in6addr_loopback), sizeof in6addr_loopback);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
        if (loopbackOrLinkLocal(address)) continue;
        if (address->sa_family == AF_INET) {
            const in_addr& a4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            addresses.emplace_back(reinterpret_cast<const char*>(&a4), sizeof a4);
        } else {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            addresses.emplace_back(reinterpret_cast<const char*>(&a6), sizeof a6);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

base::Error addSubjectAltNames(X509* cert) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return opensslError("certificate names");
    for (const std::string& dns : certificateDNSNames())
        if (base::Error err = addGeneralName(names.get(), GEN_DNS, dns)) return err;
    for (const std::string& ip : certificateIPAddresses())
        if (base::Error err = addGeneralName(names.get(), GEN_IPADD, ip)) return err;
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return opensslError("certificate names");
    return {};
}

base::Error setRandomSerial(X509* cert) {
    const std::string random = base::randomBytes(kSerialBytes);
    std::unique_ptr<BIGNUM, OsslFree<BN_free>> serial(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(random.data()), static_cast<int>(random.size()), nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
        return opensslError("certificate serial number");
    return {};
}

// The text of the last common name in an X.509 name; empty when it has none.
std::string commonName(const X509_NAME* name) {
    int index = -1;
    for (int next = X509_NAME_get_index_by_NID(name, NID_commonName, -1); next >= 0;
         next = X509_NAME_get_index_by_NID(name, NID_commonName, next))
        index = next;
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The first PEM block of the text, whatever its label, read as a DER certificate.
X509Ptr firstPEMBlockAsCertificate(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    X509Ptr cert;
    if (bio && PEM_read_bio(bio.get(), &label, &header, &der, &length) == 1) {
        const unsigned char* p = der;
        cert.reset(d2i_X509(nullptr, &p, length));
        if (cert && p != der + length) cert.reset();  // trailing bytes: not one certificate
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ERR_clear_error();
    return cert;
}

}  // namespace

base::Result<CertificatePEM> generateSelfSigned() {
    auto key = generateRSAKey(kKeyBits);
    if (!key) return base::fail(key.error());

    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::fail(opensslError("new certificate"));
    if (base::Error err = setRandomSerial(cert.get())) return base::fail(err);

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kOwnCommonName), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return base::fail(opensslError("certificate name"));

    const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kBackdateSeconds) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) == nullptr)
        return base::fail(opensslError("certificate validity"));

    if (X509_set_pubkey(cert.get(), key->get()) != 1) return base::fail(opensslError("certificate key"));
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                     std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                     std::pair{NID_ext_key_usage, "serverAuth"}})
        if (base::Error err = addExtension(cert.get(), nid, value)) return base::fail(err);
    if (base::Error err = addSubjectAltNames(cert.get())) return base::fail(err);

    if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) return base::fail(opensslError("sign certificate"));

    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return base::fail(opensslError("encode certificate"));
    auto keyPEM = typeSpecificPrivateKeyPEM(key->get());
    if (!keyPEM) return base::fail(keyPEM.error());
    return CertificatePEM{memoryBioText(out.get()), std::move(*keyPEM)};
}

bool ownCertificateExpiring(const std::string& path) {
    auto text = base::readFile(path);
    if (!text) return false;
    X509Ptr cert = firstPEMBlockAsCertificate(*text);
    if (!cert) return false;
    if (commonName(X509_get_subject_name(cert.get())) != kOwnCommonName ||
        commonName(X509_get_issuer_name(cert.get())) != kOwnCommonName)
        return false;
    int days = 0;
    int seconds = 0;
    // From now (a null time) to the end of validity; negative when expired.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1) return false;
    return static_cast<long>(days) * 24 * 60 * 60 + seconds < kRenewWithinSeconds;
}

}  // namespace tessaline::cert
