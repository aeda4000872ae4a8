// The process-wide pool of password-check slots: bounds how many password
// hash comparisons run at once, over all protocols; and the rules every
// protocol's sign-in follows around a password check.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/timetext.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::security {

// Number of slots: the logical processors, but at least 2.
int AuthSlotCapacity();

// Waits for a free slot and takes it (true). Answers false when `limit` is
// above 0 and passes first, or when `cancel` (may be null) ends first or has
// already ended. A limit of 0 or less waits without limit. Every true answer
// must be paired with exactly one ReleaseAuthSlot.
bool AcquireAuthSlot(const base::ContextPtr& cancel, base::Duration limit);
void ReleaseAuthSlot();

enum class GuardedCheck {
    Checked,  // the check ran
    Blocked,  // the name or the address is blocked; nothing was checked
    NoSlot,   // no slot came free within the limit, or `cancel` ended; nothing was checked
};

// Runs a password check of `user` from `address` under the sign-in rules: a
// blocked name or address is refused at once; otherwise a slot is taken
// (as AcquireAuthSlot does), the blocks are asked again while holding it,
// since one may have started during the wait, and `check` runs with the
// slot held. Telling the protector how the check went is the caller's (a
// refused protocol is not a wrong password). `protector` may be null.
GuardedCheck RunGuardedCheck(BruteForceProtector* protector, std::string_view user, std::string_view address,
                             const base::ContextPtr& cancel, base::Duration limit, const std::function<void()>& check);

}  // namespace tessaline::security
