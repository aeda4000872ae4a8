// A slot holding a shared, immutable value that is replaced as a whole:
// readers take the current value and keep it alive while they use it.
//
// std::atomic<std::shared_ptr> in libstdc++ 12 releases its internal lock
// with relaxed ordering in load(), which is a data race by the memory model
// (ThreadSanitizer reports it); this slot uses a mutex held only for the
// pointer copy.
#pragma once

#include <memory>
#include <mutex>

namespace tessaline::base {

template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void store(std::shared_ptr<const T> value) {
        std::lock_guard lock(mu_);
        value_.swap(value);
        // The old value is released after the lock, in `value`'s destructor.
    }
    // Stores `value` only when `holds(current value)` is true, as one step
    // that no other store can come between; true when it stored. `holds`
    // runs with the slot's lock held and must not use the slot.
    template <typename Predicate>
    bool storeIf(Predicate holds, std::shared_ptr<const T> value) {
        std::lock_guard lock(mu_);
        if (!holds(value_)) return false;
        value_.swap(value);
        return true;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> value_;
};

}  // namespace tessaline::base
