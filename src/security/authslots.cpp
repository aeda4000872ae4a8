#include "security/authslots.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tessaline::security {

namespace {

struct SlotPool {
    const int capacity = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    std::mutex mu;
    std::condition_variable_any freed;
    int available = capacity;
};

SlotPool& pool() {
    static SlotPool instance;
    return instance;
}

}  // namespace

int AuthSlotCapacity() { return pool().capacity; }

bool AcquireAuthSlot(const base::ContextPtr& cancel, base::Duration limit) {
    const std::stop_token stop = cancel ? cancel->token() : std::stop_token();
    SlotPool& slots = pool();
    std::unique_lock lock(slots.mu);
    if (stop.stop_requested()) return false;
    const auto hasFree = [&] { return slots.available > 0; };
    const bool got = limit > base::Duration::zero() ? slots.freed.wait_for(lock, stop, limit, hasFree)
                                                    : slots.freed.wait(lock, stop, hasFree);
    if (!got) return false;
    --slots.available;
    return true;
}

GuardedCheck RunGuardedCheck(BruteForceProtector* protector, std::string_view user, std::string_view address,
                             const base::ContextPtr& cancel, base::Duration limit, const std::function<void()>& check) {
    const auto blocked = [&] { return protector != nullptr && protector->IsBlocked(user, address).Blocked; };
    if (blocked()) return GuardedCheck::Blocked;
    if (!AcquireAuthSlot(cancel, limit)) return GuardedCheck::NoSlot;
    if (blocked()) {
        ReleaseAuthSlot();
        return GuardedCheck::Blocked;
    }
    check();
    ReleaseAuthSlot();
    return GuardedCheck::Checked;
}

void ReleaseAuthSlot() {
    SlotPool& slots = pool();
    {
        std::lock_guard lock(slots.mu);
        // A release without an acquire must not grow the pool.
        if (slots.available >= slots.capacity) return;
        ++slots.available;
    }
    slots.freed.notify_one();
}

}  // namespace tessaline::security
