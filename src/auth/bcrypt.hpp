// The room's own password primitives behind password.hpp and the account
// store. Every call that runs bcrypt is slow by design (about 80 ms): never
// call these with a lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt only ever reads this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

base::Result<std::string> hashPassword(std::string_view plain);
// Begins with "$2", at least 59 characters, an optional minor version letter
// and a cost of 4 to 31.
bool isHashed(std::string_view stored);
// bcrypt comparison for hashes, a constant-time comparison for plain text;
// false when either side is empty.
bool verifyPassword(std::string_view stored, std::string_view given);

// Runs one bcrypt comparison against a hash made once per process and
// discards the result, so that a sign-in that cannot succeed costs what a
// real one does.
void equalizeSignInCost(std::string_view given);
// Makes that hash now if it does not exist yet, so that the first sign-in
// does not pay for it.
void prepareSignInEqualization();

// How many bcrypt comparisons this process has run (verifications and
// equalizations); lets tests check the cost of a sign-in without timing it.
uint64_t bcryptComparisonCount();

}  // namespace tessaline::auth
