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
using testing::TempDir;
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
    ScopedEnv configEnv{"XDG_CONFIG_HOME", tmp.path("config")};
};

TEST_F(KeyDirTest, ConfiguredFolderIsCreatedOwnerOnly) {
    ScopedEnv configured("TESSALINE_KEY_DIR", tmp.path("a/b/keys"));
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path("a/b/keys"));
    EXPECT_EQ(permissions(tmp.path("a/b/keys")), 0700);
    EXPECT_EQ(permissions(tmp.path("a")), 0700);
    EXPECT_FALSE(exists(tmp.path("config/Tessaline")));
}

TEST_F(KeyDirTest, EmptyVariableMeansTheConfigFolder) {
    ScopedEnv configured("TESSALINE_KEY_DIR", "");
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path("config/Tessaline"));
    EXPECT_EQ(permissions(*dir), 0700);
}

TEST_F(KeyDirTest, LowerCaseFolderIsMovedAndItsKeysReused) {
    // A host key left by an older version: a quick EC key stands in for it.
    const std::string oldKey = testing::pkcs8PEM(testing::testKey().get());
    writeText(tmp.path("config/tessaline/ssh_host_rsa_key"), oldKey);

    auto key = EnsureSSHHostKey("");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ECDSA_P256);
    EXPECT_FALSE(exists(tmp.path("config/tessaline")));
    EXPECT_EQ(readText(tmp.path("config/Tessaline/ssh_host_rsa_key")), oldKey);
}

TEST_F(KeyDirTest, LowerCaseFolderStaysWhenBothExist) {
    writeText(tmp.path("config/tessaline/old"), "old");
    writeText(tmp.path("config/Tessaline/new"), "new");
    auto dir = KeyDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path("config/Tessaline"));
    EXPECT_EQ(readText(tmp.path("config/tessaline/old")), "old");
    EXPECT_FALSE(exists(tmp.path("config/Tessaline/old")));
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
        writeText(tmp.path("file"), "x");
        ScopedEnv configured("TESSALINE_KEY_DIR", tmp.path("file/keys"));
        for (const auto& call : callers)
            EXPECT_EQ(call().message(), "create key directory: mkdir " + tmp.path("file") + ": not a directory");
    }
}

}  // namespace
}  // namespace tessaline::cert
