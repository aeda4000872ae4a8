#include "cert/hostkeys.hpp"

#include <openssl/encoder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "cert/ossl.hpp"
#include "cert_fixture.hpp"

namespace tessaline::cert {
namespace {

using testing::exists;
using testing::permissions;
using testing::readText;
using testing::ScopedEnv;
using testsupport::TempDir;
using testing::writeText;

std::string publicKeyBase64(ssh_key key) {
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK) return {};
    std::string out = text;
    ssh_string_free_char(text);
    return out;
}

// What `ssh-keygen -y` prints for the key file: the public key line with
// the comment. Empty when the tool is not installed or rejects the file.
std::optional<std::string> openSSHPublicLine(const std::string& path) {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) return std::nullopt;
    FILE* pipe = ::popen(("ssh-keygen -y -f '" + path + "' 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 512> buf;
    while (pipe && std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    if (pipe) ::pclose(pipe);
    return out;
}

// The same key as the one read from the file by the SSH library itself.
void expectFileHoldsKey(const std::string& path, ssh_key key) {
    ssh_key fromFile = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &fromFile), SSH_OK) << path;
    EXPECT_EQ(ssh_key_cmp(fromFile, key, SSH_KEY_CMP_PRIVATE), 0);
    ssh_key_free(fromFile);
}

class HostKeyTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv keyDirEnv{"TESSALINE_KEY_DIR", tmp.file("keys")};
};

TEST_F(HostKeyTest, GeneratedInKeyFolderOnceAndReused) {
    auto rsa = EnsureSSHHostKey("");
    ASSERT_TRUE(rsa) << rsa.error().message();
    auto ed = EnsureEd25519HostKey("");
    ASSERT_TRUE(ed) << ed.error().message();

    const std::string rsaPath = tmp.file("keys/ssh_host_rsa_key");
    const std::string edPath = tmp.file("keys/ssh_host_ed25519_key");
    EXPECT_EQ(ssh_key_type(rsa->get()), SSH_KEYTYPE_RSA);
    EXPECT_EQ(ssh_key_type(ed->get()), SSH_KEYTYPE_ED25519);
    EXPECT_EQ(permissions(rsaPath), 0600);
    EXPECT_EQ(permissions(edPath), 0600);
    const std::string rsaText = readText(rsaPath);
    const std::string edText = readText(edPath);
    EXPECT_TRUE(rsaText.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(edText.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    PKeyPtr rsaKey = testing::loadPrivateKey(rsaPath);
    ASSERT_TRUE(rsaKey);
    EXPECT_EQ(EVP_PKEY_get_bits(rsaKey.get()), 3072);
    expectFileHoldsKey(rsaPath, rsa->get());
    expectFileHoldsKey(edPath, ed->get());

    auto rsaAgain = EnsureSSHHostKey("");
    auto edAgain = EnsureEd25519HostKey("");
    ASSERT_TRUE(rsaAgain && edAgain);
    EXPECT_EQ(ssh_key_cmp(rsaAgain->get(), rsa->get(), SSH_KEY_CMP_PRIVATE), 0);
    EXPECT_EQ(ssh_key_cmp(edAgain->get(), ed->get(), SSH_KEY_CMP_PRIVATE), 0);
    EXPECT_EQ(readText(rsaPath), rsaText);
    EXPECT_EQ(readText(edPath), edText);

    if (auto line = openSSHPublicLine(rsaPath)) {
        EXPECT_EQ(*line, "ssh-rsa " + publicKeyBase64(rsa->get()) + "\n");
    }
}

TEST_F(HostKeyTest, ConfiguredPathHoldsBothKeys) {
    writeText(tmp.file("not-a-folder"), "x");
    ScopedEnv badKeyDir("TESSALINE_KEY_DIR", tmp.file("not-a-folder/keys"));
    const std::string path = tmp.file("ssh/host/key");
    auto rsa = EnsureSSHHostKey(path);
    ASSERT_TRUE(rsa) << rsa.error().message();
    auto ed = EnsureEd25519HostKey(path);
    ASSERT_TRUE(ed) << ed.error().message();
    expectFileHoldsKey(path, rsa->get());
    expectFileHoldsKey(path + ".ed25519", ed->get());
    EXPECT_EQ(ssh_key_type(ed->get()), SSH_KEYTYPE_ED25519);
    EXPECT_EQ(permissions(tmp.file("ssh/host")), 0700);
    EXPECT_EQ(permissions(tmp.file("ssh")), 0700);
}

// Reads the fields of an unencrypted "openssh-key-v1" file.
class KeyBlobReader {
public:
    explicit KeyBlobReader(std::string bytes) : bytes_(std::move(bytes)) {}
    uint32_t u32() {
        if (at_ + 4 > bytes_.size()) throw std::out_of_range("u32");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[at_++]);
        return v;
    }
    std::string str() {
        const uint32_t n = u32();
        if (at_ + n > bytes_.size()) throw std::out_of_range("string");
        std::string s = bytes_.substr(at_, n);
        at_ += n;
        return s;
    }
    std::string take(size_t n) {
        std::string s = bytes_.substr(at_, n);
        at_ += s.size();
        return s;
    }
    std::string rest() { return take(bytes_.size() - at_); }

private:
    std::string bytes_;
    size_t at_ = 0;
};

std::string decodeArmour(const std::string& pem) {
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_TRUE(pem.starts_with(begin) && pem.ends_with(end)) << pem;
    std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::erase(body, '\n');
    std::string out(body.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(n) - (body.ends_with("==") ? 2 : body.ends_with("=") ? 1 : 0));
    return out;
}

TEST_F(HostKeyTest, Ed25519FileFollowsTheOpenSSHLayout) {
    auto ed = EnsureEd25519HostKey("");
    ASSERT_TRUE(ed) << ed.error().message();
    const std::string path = tmp.file("keys/ssh_host_ed25519_key");

    KeyBlobReader blob(decodeArmour(readText(path)));
    EXPECT_EQ(blob.take(15), std::string("openssh-key-v1\0", 15));
    EXPECT_EQ(blob.str(), "none");
    EXPECT_EQ(blob.str(), "none");
    EXPECT_EQ(blob.str(), "");
    EXPECT_EQ(blob.u32(), 1u);
    KeyBlobReader pub(blob.str());
    EXPECT_EQ(pub.str(), "ssh-ed25519");
    const std::string publicKey = pub.str();
    EXPECT_EQ(publicKey.size(), 32u);
    const std::string privateSection = blob.str();
    EXPECT_EQ(blob.rest(), "");
    EXPECT_EQ(privateSection.size() % 8, 0u);

    KeyBlobReader priv(privateSection);
    EXPECT_EQ(priv.u32(), priv.u32()) << "check numbers";
    EXPECT_EQ(priv.str(), "ssh-ed25519");
    EXPECT_EQ(priv.str(), publicKey);
    const std::string secret = priv.str();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.substr(32), publicKey);
    EXPECT_EQ(priv.str(), "tessaline host key");
    const std::string padding = priv.rest();
    EXPECT_LT(padding.size(), 8u);
    for (size_t i = 0; i < padding.size(); ++i) EXPECT_EQ(padding[i], static_cast<char>(i + 1));

    auto line = openSSHPublicLine(path);
    if (!line) GTEST_SKIP() << "ssh-keygen not installed";
    EXPECT_EQ(*line, "ssh-ed25519 " + publicKeyBase64(ed->get()) + " tessaline host key\n");
}

std::string sec1PEM(EVP_PKEY* key) {
    std::unique_ptr<OSSL_ENCODER_CTX, OsslFree<OSSL_ENCODER_CTX_free>> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
    unsigned char* data = nullptr;
    size_t length = 0;
    OSSL_ENCODER_to_data(ctx.get(), &data, &length);
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return pem;
}

TEST_F(HostKeyTest, ExistingKeysAreUsedAsTheyAre) {
    PKeyPtr ec = testing::testKey();
    const std::string pkcs8 = testing::pkcs8PEM(ec.get());
    const std::string sec1 = sec1PEM(ec.get());
    ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    for (const std::string& text : {pkcs8, sec1}) {
        for (const bool ed25519 : {false, true}) {
            SCOPED_TRACE(text.substr(0, 30) + (ed25519 ? " as Ed25519 key" : " as RSA key"));
            TempDir dir;
            const std::string path = dir.file("host_key");
            writeText(ed25519 ? path + ".ed25519" : path, text);
            auto key = ed25519 ? EnsureEd25519HostKey(path) : EnsureSSHHostKey(path);
            ASSERT_TRUE(key) << key.error().message();
            EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ECDSA_P256);
            EXPECT_EQ(readText(ed25519 ? path + ".ed25519" : path), text);
        }
    }
}

TEST_F(HostKeyTest, BrokenKeyFilesAreReportedAndLeftAlone) {
    using Ensure = std::function<base::Result<HostKey>(const std::string&)>;
    const std::pair<const char*, Ensure> functions[] = {{"rsa", EnsureSSHHostKey}, {"ed25519", EnsureEd25519HostKey}};
    for (const auto& [name, ensure] : functions) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.file("host_key");
        const std::string file = std::string(name) == "rsa" ? path : path + ".ed25519";
        {
            SCOPED_TRACE("corrupt");
            const std::string truncated = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9u\n";
            writeText(file, truncated);
            auto key = ensure(path);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message(), "parse " + file + ": not an unencrypted SSH private key");
            EXPECT_EQ(readText(file), truncated);
        }
        std::filesystem::remove(file);
        {
            SCOPED_TRACE("unreadable");
            std::filesystem::create_directories(file);
            auto key = ensure(path);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message(), "read " + file + ": is a directory");
            EXPECT_TRUE(std::filesystem::is_empty(file));
        }
    }
}

}  // namespace
}  // namespace tessaline::cert
