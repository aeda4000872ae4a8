// Wrong-password protection: a user name is blocked from one address (or
// IPv6 /64 network) after maxTries wrong passwords, the address itself after
// twice as many for any names; blocks end by themselves after blockMinutes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/timetext.hpp"
#include "security/clock.hpp"

namespace tessaline::security {

struct bfAttempt {
    int64_t Count = 0;     // wrong passwords counted so far
    base::TimePoint Seen;  // time of the latest one
};

struct bfBlock {
    base::TimePoint Until;
};

// Called while a shard lock is held: they must not call back into the
// protector. Any of them may be empty.
struct BFCallbacks {
    std::function<void(const std::string& addressKey, base::TimePoint until)> OnBlockIP;
    std::function<void(const std::string& userKey, base::TimePoint until)> OnBlockUser;
    std::function<void(const std::string& addressKey)> OnUnblockIP;
    std::function<void(const std::string& userKey)> OnUnblockUser;
};

struct BlockStatus {
    bool Blocked = false;
    base::Duration Remaining{};  // time left until the block ends
};

// 32-bit FNV-1a of the bytes of `key`.
uint32_t fnv1a32(std::string_view key);
// The shard of a key: the lowest 8 bits of its FNV-1a hash.
std::size_t bfShard(std::string_view key);
// The user key: the name as the client sent it, "@" and the address key
// (bfKey of the address).
std::string bfUserKey(std::string_view user, std::string_view addressKey);

class BruteForceProtector {
public:
    static constexpr std::size_t kShards = 256;
    // A table of one shard never holds more keys than this.
    static constexpr std::size_t kMaxKeysPerTable = 2048;

    // Switched off when maxTries <= 0 or blockMinutes <= 0.
    BruteForceProtector(int maxTries, int blockMinutes, NowFunc now = base::now);
    BruteForceProtector(const BruteForceProtector&) = delete;
    BruteForceProtector& operator=(const BruteForceProtector&) = delete;

    // Replaces the callbacks; call before the protector is shared.
    void SetCallbacks(BFCallbacks callbacks);

    // Whether `user` may not try a password from `address` now. A block
    // found ended is removed here, with its unblock callback.
    BlockStatus IsBlocked(std::string_view user, std::string_view address);
    // One wrong password.
    void RegisterFailure(std::string_view user, std::string_view address);
    // One correct password: forgets the name's count and block at this
    // address; the address's own count stays.
    void RegisterSuccess(std::string_view user, std::string_view address);

    // Runs CleanupOnce every `interval` until `ctx` ends. Blocks the calling
    // thread: give it a task of its own. With interval <= 0 it only waits.
    void StartCleanupLoop(const base::ContextPtr& ctx, base::Duration interval, base::Duration maxAge);
    // One clean-up pass over all shards: drops attempt records whose latest
    // wrong password is more than maxAge ago, and ended blocks (with their
    // unblock callbacks).
    void CleanupOnce(base::Duration maxAge);

private:
    bool switchedOff() const { return maxTries <= 0 || blockMinutes <= 0; }
    base::Duration blockDuration() const;
    void checkBlock(std::unordered_map<std::string, bfBlock>& blocks,
                    std::unordered_map<std::string, bfAttempt>& attempts, const std::string& key,
                    base::TimePoint now, const std::function<void(const std::string&)>& onUnblock,
                    BlockStatus& status);

    int maxTries;
    int blockMinutes;
    std::array<std::unordered_map<std::string, bfAttempt>, kShards> ipAttempts;
    std::array<std::unordered_map<std::string, bfBlock>, kShards> ipBlocks;
    std::array<std::unordered_map<std::string, bfAttempt>, kShards> userAttempts;
    std::array<std::unordered_map<std::string, bfBlock>, kShards> userBlocks;
    std::array<std::mutex, kShards> locks;
    BFCallbacks callbacks;
    NowFunc now_;
};

std::shared_ptr<BruteForceProtector> NewBruteForceProtector(int maxTries, int blockMinutes);

}  // namespace tessaline::security
