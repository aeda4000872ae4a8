#include "cert/certfiles.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <vector>

#include "cert_fixture.hpp"

namespace tessaline::cert {
namespace {

using testing::exists;
using testing::loadCertificate;
using testing::loadPrivateKey;
using testing::permissions;
using testing::readText;
using testing::ScopedEnv;
using testsupport::TempDir;
using testing::writeText;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr long kDay = 24 * 60 * 60;

time_t asTime(const ASN1_TIME* t) {
    struct tm parts {};
    ASN1_TIME_to_tm(t, &parts);
    return timegm(&parts);
}

std::string commonName(const X509_NAME* name) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

struct AltNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips;  // printed with inet_ntop
};

AltNames altNames(X509* cert) {
    AltNames out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        const unsigned char* data = ASN1_STRING_get0_data(name->d.ia5);
        const int length = ASN1_STRING_length(name->d.ia5);
        if (name->type == GEN_DNS) {
            out.dns.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(length == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
            out.ips.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// The interface addresses a client on the network may use, as the system
// lists them.
std::vector<std::string> reachableInterfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* e = list; e; e = e->ifa_next) {
        if (!e->ifa_addr || (e->ifa_addr->sa_family != AF_INET && e->ifa_addr->sa_family != AF_INET6)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = e->ifa_addr->sa_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr);
        inet_ntop(e->ifa_addr->sa_family, bytes, text, sizeof text);
        const std::string s = text;
        if (s.starts_with("127.") || s == "::1" || s.starts_with("169.254.") || s.starts_with("fe80:")) continue;
        out.push_back(s);
    }
    freeifaddrs(list);
    return out;
}

bool isLoopbackOrLinkLocal(const std::string& ip) {
    return ip.starts_with("127.") || ip == "::1" || ip.starts_with("169.254.") || ip.starts_with("fe80:");
}

// Checks a certificate pair made by this program: the properties clients
// and the TLS layer depend on.
void expectOwnCertificate(const std::string& certPath, const std::string& keyPath, time_t before, time_t after) {
    X509Ptr cert = loadCertificate(certPath);
    ASSERT_TRUE(cert) << readText(certPath);
    PKeyPtr key = loadPrivateKey(keyPath);
    ASSERT_TRUE(key);
    EXPECT_TRUE(readText(keyPath).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "self-signature";
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    for (const X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
        EXPECT_EQ(X509_NAME_entry_count(name), 1);
        EXPECT_EQ(commonName(name), "Tessaline FTPS");
    }
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_LE(BN_num_bits(serial), 128);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(serial);

    const time_t notBefore = asTime(X509_get0_notBefore(cert.get()));
    const time_t notAfter = asTime(X509_get0_notAfter(cert.get()));
    EXPECT_GE(notBefore, before - 3600);
    EXPECT_LE(notBefore, after - 3600);
    EXPECT_GE(notAfter, before + 365 * kDay);
    EXPECT_LE(notAfter, after + 365 * kDay);

    const uint32_t flags = X509_get_extension_flags(cert.get());
    EXPECT_TRUE(flags & EXFLAG_BCONS) << "basic constraints present";
    EXPECT_FALSE(flags & EXFLAG_CA);
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER});

    const AltNames names = altNames(cert.get());
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    if (host[0] != '\0') EXPECT_THAT(names.dns, ElementsAre("localhost", host));
    else EXPECT_THAT(names.dns, ElementsAre("localhost"));
    ASSERT_GE(names.ips.size(), 2u);
    EXPECT_EQ(names.ips[0], "127.0.0.1");
    EXPECT_EQ(names.ips[1], "::1");
    const std::vector<std::string> rest(names.ips.begin() + 2, names.ips.end());
    EXPECT_EQ(rest, reachableInterfaceAddresses());
    for (const std::string& ip : rest) EXPECT_FALSE(isLoopbackOrLinkLocal(ip)) << ip;
}

std::vector<std::string> leftoverTempFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.path().string().ends_with(".tmp")) found.push_back(entry.path().string());
    return found;
}

class CertFilesTest : public ::testing::Test {
protected:
    // The certificate's modes are asked for with the usual umask.
    void SetUp() override { oldUmask_ = ::umask(022); }
    void TearDown() override { ::umask(oldUmask_); }

    mode_t oldUmask_ = 0;
    TempDir tmp;
    ScopedEnv keyDirEnv{"TESSALINE_KEY_DIR", tmp.file("keys")};
};

TEST_F(CertFilesTest, FirstStartGeneratesThenReuses) {
    // Leftovers of an interrupted run must not get in the way.
    writeText(tmp.file("keys/ftps-cert.pem.tmp"), "stale");
    writeText(tmp.file("keys/ftps-key.pem.tmp"), "stale");

    const time_t before = time(nullptr);
    auto first = EnsureCertFiles("", "");
    const time_t after = time(nullptr);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->certPath, tmp.file("keys/ftps-cert.pem"));
    EXPECT_EQ(first->keyPath, tmp.file("keys/ftps-key.pem"));
    expectOwnCertificate(first->certPath, first->keyPath, before, after);
    EXPECT_EQ(permissions(first->keyPath), 0600);
    EXPECT_EQ(permissions(first->certPath), 0644);
    EXPECT_THAT(leftoverTempFiles(tmp.str()), IsEmpty());

    const std::string cert = readText(first->certPath);
    const std::string key = readText(first->keyPath);
    auto second = EnsureCertFiles("", "");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->certPath, first->certPath);
    EXPECT_EQ(second->keyPath, first->keyPath);
    EXPECT_EQ(readText(second->certPath), cert);
    EXPECT_EQ(readText(second->keyPath), key);
}

TEST_F(CertFilesTest, ConfiguredPathsDoNotNeedTheKeyFolder) {
    writeText(tmp.file("not-a-folder"), "x");
    ScopedEnv badKeyDir("TESSALINE_KEY_DIR", tmp.file("not-a-folder/keys"));
    const std::string certPath = tmp.file("tls/public/server.crt");
    const std::string keyPath = tmp.file("tls/private/server.key");
    const time_t before = time(nullptr);
    auto paths = EnsureCertFiles(certPath, keyPath);
    const time_t after = time(nullptr);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->certPath, certPath);
    EXPECT_EQ(paths->keyPath, keyPath);
    expectOwnCertificate(certPath, keyPath, before, after);
    EXPECT_EQ(permissions(tmp.file("tls/public")), 0755);
    EXPECT_EQ(permissions(tmp.file("tls/private")), 0700);
}

TEST_F(CertFilesTest, OneFileWithoutTheOtherIsAnError) {
    for (const char* present : {"ftps-cert.pem", "ftps-key.pem"}) {
        SCOPED_TRACE(present);
        TempDir dir;
        ScopedEnv keyDir("TESSALINE_KEY_DIR", dir.str());
        writeText(dir.file(present), "something");
        auto paths = EnsureCertFiles("", "");
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().message(), dir.file("ftps-cert.pem") + " and " + dir.file("ftps-key.pem") +
                                               " must both exist or both be missing");
        EXPECT_EQ(readText(dir.file(present)), "something");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.str()), {}), 1);
    }
}

TEST_F(CertFilesTest, OnlyTheProgramsOwnCertificateIsRenewed) {
    struct Case {
        const char* what;
        std::string certificate;
        bool renewed;
    };
    const Case cases[] = {
        {"own, 29 days left", testing::testCertificate("Tessaline FTPS", "Tessaline FTPS", 29 * kDay).certificate,
         true},
        {"own, expired", testing::testCertificate("Tessaline FTPS", "Tessaline FTPS", -10 * kDay).certificate, true},
        {"own, 31 days left", testing::testCertificate("Tessaline FTPS", "Tessaline FTPS", 31 * kDay).certificate,
         false},
        {"user's, 1 day left", testing::testCertificate("files.example", "files.example", kDay).certificate, false},
        {"user's, expired", testing::testCertificate("files.example", "Example CA", -kDay).certificate, false},
        {"own name from another issuer",
         testing::testCertificate("Tessaline FTPS", "Example CA", kDay).certificate, false},
        {"not a certificate", "garbage\n", false},
        {"key block first",
         testing::pkcs8PEM(testing::testKey().get()) +
             testing::testCertificate("Tessaline FTPS", "Tessaline FTPS", kDay).certificate,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string certPath = dir.file("cert.pem");
        const std::string keyPath = dir.file("key.pem");
        const std::string oldKey = "old key";
        writeText(certPath, c.certificate);
        writeText(keyPath, oldKey);

        const time_t before = time(nullptr);
        auto paths = EnsureCertFiles(certPath, keyPath);
        const time_t after = time(nullptr);
        ASSERT_TRUE(paths) << paths.error().message();
        EXPECT_EQ(paths->certPath, certPath);
        EXPECT_EQ(paths->keyPath, keyPath);
        if (c.renewed) {
            expectOwnCertificate(certPath, keyPath, before, after);
        } else {
            EXPECT_EQ(readText(certPath), c.certificate);
            EXPECT_EQ(readText(keyPath), oldKey);
        }
        EXPECT_THAT(leftoverTempFiles(dir.str()), IsEmpty());
    }
}

TEST_F(CertFilesTest, FailedWritesLeaveNoTemporaryFiles) {
    const std::string expiring = testing::testCertificate("Tessaline FTPS", "Tessaline FTPS", kDay).certificate;
    {
        SCOPED_TRACE("certificate's temporary file cannot be created");
        TempDir dir;
        const std::string certPath = dir.file("cert.pem");
        const std::string keyPath = dir.file("key.pem");
        // A non-empty folder in the temporary file's place survives the clean-up.
        writeText(certPath + ".tmp/blocker", "x");
        auto paths = EnsureCertFiles(certPath, keyPath);
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().message(), "open " + certPath + ".tmp: file already exists");
        EXPECT_FALSE(exists(keyPath + ".tmp"));
        EXPECT_FALSE(exists(keyPath));
        EXPECT_FALSE(exists(certPath));
    }
    {
        SCOPED_TRACE("key cannot be moved into place");
        TempDir dir;
        const std::string certPath = dir.file("cert.pem");
        const std::string keyPath = dir.file("key.pem");
        writeText(certPath, expiring);
        writeText(keyPath + "/blocker", "x");
        auto paths = EnsureCertFiles(certPath, keyPath);
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().message(), "rename " + keyPath + ".tmp " + keyPath + ": is a directory");
        EXPECT_FALSE(exists(keyPath + ".tmp"));
        EXPECT_FALSE(exists(certPath + ".tmp"));
        EXPECT_EQ(readText(certPath), expiring);
    }
}

}  // namespace
}  // namespace tessaline::cert
