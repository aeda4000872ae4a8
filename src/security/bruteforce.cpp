#include "security/bruteforce.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "security/netaddr.hpp"

namespace tessaline::security {

namespace {

// Block lengths are capped at a century so that the end time stays far from
// the limits of the clock's range whatever the configuration says.
constexpr int64_t kMaxBlockMinutes = int64_t{100} * 366 * 24 * 60;

template <typename Value>
void evictOne(std::unordered_map<std::string, Value>& table) {
    if (!table.empty()) table.erase(table.begin());
}

// The entry for `key`, inserted with a default value when missing; a full
// table first gives up one arbitrary key.
template <typename Value>
typename std::unordered_map<std::string, Value>::iterator entryFor(std::unordered_map<std::string, Value>& table,
                                                                    const std::string& key) {
    if (auto it = table.find(key); it != table.end()) return it;
    if (table.size() >= BruteForceProtector::kMaxKeysPerTable) evictOne(table);
    return table.emplace(key, Value{}).first;
}

}  // namespace

uint32_t fnv1a32(std::string_view key) {
    uint32_t hash = 2166136261u;
    for (const unsigned char c : key) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::size_t bfShard(std::string_view key) { return fnv1a32(key) & 0xff; }

std::string bfUserKey(std::string_view user, std::string_view addressKey) {
    std::string key;
    key.reserve(user.size() + 1 + addressKey.size());
    key.append(user).append("@").append(addressKey);
    return key;
}

BruteForceProtector::BruteForceProtector(int maxTries_, int blockMinutes_, NowFunc now)
    : maxTries(maxTries_), blockMinutes(blockMinutes_), now_(std::move(now)) {}

void BruteForceProtector::SetCallbacks(BFCallbacks cb) { callbacks = std::move(cb); }

base::Duration BruteForceProtector::blockDuration() const {
    return std::chrono::minutes(std::min<int64_t>(blockMinutes, kMaxBlockMinutes));
}

void BruteForceProtector::checkBlock(std::unordered_map<std::string, bfBlock>& blocks,
                                     std::unordered_map<std::string, bfAttempt>& attempts, const std::string& key,
                                     base::TimePoint now, const std::function<void(const std::string&)>& onUnblock,
                                     BlockStatus& status) {
    const auto it = blocks.find(key);
    if (it == blocks.end()) return;
    if (it->second.Until > now) {
        status = {true, it->second.Until - now};
        return;
    }
    blocks.erase(it);
    attempts.erase(key);
    if (onUnblock) onUnblock(key);
}

BlockStatus BruteForceProtector::IsBlocked(std::string_view user, std::string_view address) {
    BlockStatus status;
    if (switchedOff()) return status;
    const std::string addressKey = bfKey(address);
    const std::string userKey = bfUserKey(user, addressKey);
    const base::TimePoint now = now_();
    {
        const std::size_t shard = bfShard(addressKey);
        std::lock_guard lock(locks[shard]);
        checkBlock(ipBlocks[shard], ipAttempts[shard], addressKey, now, callbacks.OnUnblockIP, status);
        if (status.Blocked) return status;
    }
    const std::size_t shard = bfShard(userKey);
    std::lock_guard lock(locks[shard]);
    checkBlock(userBlocks[shard], userAttempts[shard], userKey, now, callbacks.OnUnblockUser, status);
    return status;
}

void BruteForceProtector::RegisterFailure(std::string_view user, std::string_view address) {
    if (switchedOff()) return;
    const base::TimePoint now = now_();
    const base::TimePoint until = now + blockDuration();
    const std::string addressKey = bfKey(address);
    const std::string userKey = bfUserKey(user, addressKey);
    {
        const std::size_t shard = bfShard(addressKey);
        std::lock_guard lock(locks[shard]);
        auto attempt = entryFor(ipAttempts[shard], addressKey);
        attempt->second.Count++;
        attempt->second.Seen = now;
        if (attempt->second.Count >= 2 * int64_t{maxTries}) {
            entryFor(ipBlocks[shard], addressKey)->second.Until = until;
            base::logWarn("Brute-force: blocking IP %s for %d minutes", addressKey, blockMinutes);
            if (callbacks.OnBlockIP) callbacks.OnBlockIP(addressKey, until);
            ipAttempts[shard].erase(attempt);
        }
    }
    const std::size_t shard = bfShard(userKey);
    std::lock_guard lock(locks[shard]);
    auto attempt = entryFor(userAttempts[shard], userKey);
    attempt->second.Count++;
    attempt->second.Seen = now;
    if (attempt->second.Count >= maxTries) {
        entryFor(userBlocks[shard], userKey)->second.Until = until;
        base::logWarn("Brute-force: blocking key %q for %d minutes", userKey, blockMinutes);
        if (callbacks.OnBlockUser) callbacks.OnBlockUser(userKey, until);
        userAttempts[shard].erase(attempt);
    }
}

void BruteForceProtector::RegisterSuccess(std::string_view user, std::string_view address) {
    if (maxTries <= 0) return;
    const std::string userKey = bfUserKey(user, bfKey(address));
    const std::size_t shard = bfShard(userKey);
    std::lock_guard lock(locks[shard]);
    userAttempts[shard].erase(userKey);
    userBlocks[shard].erase(userKey);
    if (callbacks.OnUnblockUser) callbacks.OnUnblockUser(userKey);
}

void BruteForceProtector::StartCleanupLoop(const base::ContextPtr& ctx, base::Duration interval,
                                           base::Duration maxAge) {
    if (interval <= base::Duration::zero()) {
        ctx->wait();
        return;
    }
    while (!ctx->waitFor(interval)) CleanupOnce(maxAge);
}

void BruteForceProtector::CleanupOnce(base::Duration maxAge) {
    const base::TimePoint now = now_();
    const auto stale = [&](const auto& entry) { return now - entry.second.Seen > maxAge; };
    const auto dropEnded = [&](std::unordered_map<std::string, bfBlock>& blocks,
                               const std::function<void(const std::string&)>& onUnblock) {
        for (auto it = blocks.begin(); it != blocks.end();) {
            if (it->second.Until < now) {
                if (onUnblock) onUnblock(it->first);
                it = blocks.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (std::size_t shard = 0; shard < kShards; ++shard) {
        std::lock_guard lock(locks[shard]);
        std::erase_if(ipAttempts[shard], stale);
        std::erase_if(userAttempts[shard], stale);
        dropEnded(ipBlocks[shard], callbacks.OnUnblockIP);
        dropEnded(userBlocks[shard], callbacks.OnUnblockUser);
    }
}

std::shared_ptr<BruteForceProtector> NewBruteForceProtector(int maxTries, int blockMinutes) {
    return std::make_shared<BruteForceProtector>(maxTries, blockMinutes);
}

}  // namespace tessaline::security
