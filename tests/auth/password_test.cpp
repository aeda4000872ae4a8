#include <gtest/gtest.h>

#include <string>

#include "auth/password.hpp"

namespace tessaline::auth {
namespace {

using namespace std::string_literals;

// One hash for the whole file: every bcrypt run costs tens of milliseconds.
const std::string& secretHash() {
    static const std::string hash = HashPassword("s3cret-words").value();
    return hash;
}

TEST(CheckNewPassword, CountsCharactersNotBytes) {
    const std::string e = "\xc3\xa9";  // two bytes, one character
    EXPECT_EQ(CheckNewPassword("1234567").message(), "the password must have at least 8 characters");
    EXPECT_EQ(CheckNewPassword(e + e + e + e + e + e + e).message(), "the password must have at least 8 characters");
    EXPECT_TRUE(CheckNewPassword(e + e + e + e + e + e + e + e).ok());
    EXPECT_TRUE(CheckNewPassword("12345678").ok());
}

TEST(HashNewPassword, ChecksLengthBeforeHashing) {
    auto hashed = HashNewPassword("short");
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().message(), "the password must have at least 8 characters");
}

TEST(HashPassword, LimitIs72Bytes) {
    const std::string longest(72, 'p');
    auto hash = HashPassword(longest);
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_TRUE(hash->starts_with("$2b$10$"));
    EXPECT_TRUE(IsPasswordHash(*hash));
    EXPECT_TRUE(VerifyPassword(*hash, longest));

    auto tooLong = HashPassword(std::string(73, 'p'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(), "password is too long: at most 72 bytes");

    // 37 two-byte characters: few characters, but 74 bytes.
    std::string wide;
    for (int i = 0; i < 37; ++i) wide += "\xc3\xa9";
    auto wideHash = HashPassword(wide);
    ASSERT_FALSE(wideHash);
    EXPECT_EQ(wideHash.error().message(), "password is too long: at most 72 bytes");
}

TEST(HashPassword, RefusesNulBytesThatBcryptWouldCutOff) {
    auto hash = HashPassword("abc\0defghij"s);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "password must not contain a NUL byte");
}

TEST(VerifyPassword, BcryptHashes) {
    EXPECT_TRUE(VerifyPassword(secretHash(), "s3cret-words"));
    EXPECT_FALSE(VerifyPassword(secretHash(), "s3cret-word"));
    // bcrypt reads up to a NUL byte; the bytes after it must not be ignored.
    EXPECT_FALSE(VerifyPassword(secretHash(), "s3cret-words\0tail"s));
    // Hashes written by other tools carry the $2a$ or $2y$ prefix.
    for (char minor : {'a', 'y'}) {
        std::string variant = secretHash();
        variant[2] = minor;
        EXPECT_TRUE(VerifyPassword(variant, "s3cret-words")) << variant;
    }
}

TEST(VerifyPassword, PlainTextAndEmptySides) {
    EXPECT_TRUE(VerifyPassword("plain-pw", "plain-pw"));
    EXPECT_FALSE(VerifyPassword("plain-pw", "plain-px"));
    EXPECT_FALSE(VerifyPassword("plain-pw", "plain-pw2"));
    EXPECT_FALSE(VerifyPassword("plain-pw", "plain"));
    EXPECT_FALSE(VerifyPassword("", ""));
    EXPECT_FALSE(VerifyPassword("", "anything"));
    EXPECT_FALSE(VerifyPassword("plain-pw", ""));
    EXPECT_FALSE(VerifyPassword(secretHash(), ""));
}

TEST(IsPasswordHash, RecognisesBcryptShape) {
    const std::string tail(53, 'A');  // salt and checksum
    struct Case {
        std::string text;
        bool hashed;
    };
    const Case cases[] = {
        {"$2b$10$" + tail, true},
        {"$2a$04$" + tail, true},
        {"$2y$31$" + tail, true},
        {"$2$10$" + tail, true},  // no minor version: 59 characters
        {"$2b$03$" + tail, false},
        {"$2b$32$" + tail, false},
        {"$2b$1x$" + tail, false},
        {"$2b$10$" + tail.substr(1, 51), false},  // 58 characters
        {"$3b$10$" + tail, false},
        {"$2$$10$" + tail, false},
        {"$2", false},
        {"plain password", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPasswordHash(c.text), c.hashed) << c.text;
    EXPECT_TRUE(IsPasswordHash(secretHash()));
}

}  // namespace
}  // namespace tessaline::auth
