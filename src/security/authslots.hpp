// The process-wide pool of password-check slots: bounds how many password
// hash comparisons run at once, over all protocols.
#pragma once

#include "base/context.hpp"
#include "base/timetext.hpp"

namespace tessaline::security {

// Number of slots: the logical processors, but at least 2.
int AuthSlotCapacity();

// Waits for a free slot and takes it (true). Answers false when `limit` is
// above 0 and passes first, or when `cancel` (may be null) ends first or has
// already ended. A limit of 0 or less waits without limit. Every true answer
// must be paired with exactly one ReleaseAuthSlot.
bool AcquireAuthSlot(const base::ContextPtr& cancel, base::Duration limit);
void ReleaseAuthSlot();

}  // namespace tessaline::security
