#include "cert/keydir.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cert/certfiles.hpp"
#include "cert/hostkeys.hpp"
#include "cert_fixture.hpp"

namespace tessaline::cert {
namespace {

using testing::exists;
using testing::permissions;
using testing::readText;
using testing::ScopedEnv;
using testsupport::TempDir;
using testing::writeText;

template <typename T>
base::Error errorOf(const base::Result<T>& result) {
    return result ? base::Error() : result.error();
}

// Every test starts with no key folder configured and the per-user
// configuration folder in a scratch folder.
class KeyDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv keyDirEnv{"TESSALINE_KEY_DIR", std::nullopt};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", tmp.file("config")};
};

TEST_F(KeyDirTest, ConfiguredFolderIsCreatedOwnerOnly) {
    ScopedEnv configured("TESSALINE_KEY_DIR", tmp.file("a/b/keys"));
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.file("a/b/keys"));
    EXPECT_EQ(permissions(tmp.file("a/b/keys")), 0700);
    EXPECT_EQ(permissions(tmp.file("a")), 0700);
    EXPECT_FALSE(exists(tmp.file("config/Tessaline")));
}

TEST_F(KeyDirTest, EmptyVariableMeansTheConfigFolder) {
    ScopedEnv configured("TESSALINE_KEY_DIR", "");
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.file("config/Tessaline"));
    EXPECT_EQ(permissions(*dir), 0700);
}

TEST_F(KeyDirTest, LowerCaseFolderIsMovedAndItsKeysReused) {
    // A host key left by an older version: a quick EC key stands in for it.
    const std::string oldKey = testing::pkcs8PEM(testing::testKey().get());
    writeText(tmp.file("config/tessaline/ssh_host_rsa_key"), oldKey);

    auto key = EnsureSSHHostKey("");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ECDSA_P256);
    EXPECT_FALSE(exists(tmp.file("config/tessaline")));
    EXPECT_EQ(readText(tmp.file("config/Tessaline/ssh_host_rsa_key")), oldKey);
}

TEST_F(KeyDirTest, LowerCaseFolderStaysWhenBothExist) {
    writeText(tmp.file("config/tessaline/old"), "old");
    writeText(tmp.file("config/Tessaline/new"), "new");
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.file("config/Tessaline"));
    EXPECT_EQ(readText(tmp.file("config/tessaline/old")), "old");
    EXPECT_FALSE(exists(tmp.file("config/Tessaline/old")));
}

TEST_F(KeyDirTest, FolderErrorsReachEveryCaller) {
    const std::function<base::Error()> callers[] = {
        [] { return errorOf(KeyDir()); },
        [] { return errorOf(EnsureCertFiles("", "/elsewhere/key.pem")); },
        [] { return errorOf(EnsureCertFiles("/elsewhere/cert.pem", "")); },
        [] { return errorOf(EnsureSSHHostKey("")); },
        [] { return errorOf(EnsureEd25519HostKey("")); },
    };
    {
        SCOPED_TRACE("no configuration folder");
        ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv noHome("HOME", std::nullopt);
        for (const auto& call : callers)
            EXPECT_EQ(call().message(), "no per-user config directory; set TESSALINE_KEY_DIR");
    }
    {
        SCOPED_TRACE("folder below a file");
        writeText(tmp.file("file"), "x");
        ScopedEnv configured("TESSALINE_KEY_DIR", tmp.file("file/keys"));
        for (const auto& call : callers)
            EXPECT_EQ(call().message(), "create key directory: mkdir " + tmp.file("file") + ": not a directory");
    }
}

}  // namespace
}  // namespace tessaline::cert
