#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/syserr.hpp"
#include "base/utf8.hpp"

namespace tessaline::auth {
namespace {

std::atomic<uint64_t> comparisons{0};

base::Error cryptFailure() {
    const int err = errno;
    return err != 0 ? base::errnoError(err) : base::Error("bcrypt failed");
}

// One bcrypt run of `plain` with `setting` (a salt or a whole hash). The
// 32 KiB work area is per call, so calls from many threads never share it.
base::Result<std::string> runBcrypt(std::string_view plain, const std::string& setting) {
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(plain);
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
    if (out == nullptr || out[0] == '*') return base::fail(cryptFailure());
    return std::string(out);
}

// bcrypt stops reading at a NUL byte, so such a password would only be as
// strong as the part before it.
bool containsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool bcryptMatches(std::string_view hash, std::string_view given) {
    comparisons.fetch_add(1, std::memory_order_relaxed);
    const std::string setting(hash);
    auto computed = runBcrypt(given, setting);
    if (!computed) return false;
    const bool equal = base::constantTimeEqual(*computed, hash);
    return equal && !containsNul(given);
}

const std::string& timingEqualizationHash() {
    // A failure leaves the text empty: comparisons against it then fail fast,
    // which only weakens the equalization and never lets anyone in.
    static const std::string hash = hashPassword("tessaline timing equalization").value_or("");
    return hash;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Result<std::string> hashPassword(std::string_view plain) {
    if (plain.size() > kMaxPasswordBytes) return base::fail(base::Error("password is too long: at most 72 bytes"));
    if (containsNul(plain)) return base::fail(base::Error("password must not contain a NUL byte"));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr)
        return base::fail(base::errorf("failed to hash password: %w", cryptFailure()));
    auto hash = runBcrypt(plain, salt);
    if (!hash) return base::fail(base::errorf("failed to hash password: %w", hash.error()));
    return hash;
}

bool isHashed(std::string_view stored) {
    constexpr size_t kMinHashLength = 59;
    if (stored.size() < kMinHashLength || !stored.starts_with("$2")) return false;
    size_t pos = 2;
    if (stored[pos] != '$') {
        if (!isAsciiLetter(stored[pos])) return false;
        ++pos;
    }
    if (stored[pos] != '$' || !isDigit(stored[pos + 1]) || !isDigit(stored[pos + 2]) || stored[pos + 3] != '$')
        return false;
    const int cost = (stored[pos + 1] - '0') * 10 + (stored[pos + 2] - '0');
    return cost >= 4 && cost <= 31;
}

bool verifyPassword(std::string_view stored, std::string_view given) {
    if (stored.empty() || given.empty()) return false;
    if (isHashed(stored)) return bcryptMatches(stored, given);
    return base::constantTimeEqual(stored, given);
}

void equalizeSignInCost(std::string_view given) { (void)bcryptMatches(timingEqualizationHash(), given); }

void prepareSignInEqualization() { (void)timingEqualizationHash(); }

uint64_t bcryptComparisonCount() { return comparisons.load(std::memory_order_relaxed); }

base::Error CheckNewPassword(std::string_view plain) {
    if (base::utf8::runeCount(plain) < kMinPasswordLength)
        return base::errorf("the password must have at least %d characters", kMinPasswordLength);
    return {};
}

base::Result<std::string> HashNewPassword(std::string_view plain) {
    if (auto err = CheckNewPassword(plain)) return base::fail(err);
    return hashPassword(plain);
}

base::Result<std::string> HashPassword(std::string_view plain) { return hashPassword(plain); }
bool IsPasswordHash(std::string_view stored) { return isHashed(stored); }
bool VerifyPassword(std::string_view stored, std::string_view given) { return verifyPassword(stored, given); }

}  // namespace tessaline::auth
