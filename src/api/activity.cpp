#include "api/activity.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/shared_slot.hpp"
#include "base/strings.hpp"

namespace tessaline::api {

namespace {

struct ActivityLog {
    std::shared_mutex mu;
    std::vector<ActivityRecord> ring;
    std::size_t next = 0;  // slot to overwrite once wrapped
    bool wrapped = false;
};

ActivityLog& activityLog() {
    static ActivityLog instance;
    return instance;
}

base::SharedSlot<AuditSink>& auditSinkSlot() {
    static base::SharedSlot<AuditSink> slot;
    return slot;
}

void stampIfUnset(ActivityRecord& record) {
    if (record.Timestamp == base::TimePoint{}) record.Timestamp = base::now();
}

constexpr int kDefaultActivityLimit = 100;
constexpr int kMaxActivityLimit = 500;

}  // namespace

void SetAuditSink(AuditSink sink) {
    auditSinkSlot().store(sink ? std::make_shared<const AuditSink>(std::move(sink)) : nullptr);
}

void Audit(ActivityRecord record) {
    stampIfUnset(record);
    if (const auto sink = auditSinkSlot().load()) (*sink)(record);
}

void RecordActivity(ActivityRecord record) {
    stampIfUnset(record);
    Audit(record);
    auto& log = activityLog();
    std::unique_lock lock(log.mu);
    if (log.ring.size() < kActivityLogCapacity) {
        log.ring.push_back(std::move(record));
        return;
    }
    if (!log.wrapped) {
        log.wrapped = true;
        log.next = 0;
    }
    log.ring[log.next] = std::move(record);
    log.next = (log.next + 1) % kActivityLogCapacity;
}

std::vector<ActivityRecord> GetActivityLog(std::string_view user, std::string_view type, int limit) {
    if (limit <= 0) limit = kDefaultActivityLimit;
    limit = std::min(limit, kMaxActivityLimit);
    std::vector<ActivityRecord> out;
    auto& log = activityLog();
    std::shared_lock lock(log.mu);
    const std::size_t held = log.ring.size();
    // Newest first: the slot before the next one once wrapped, else the last.
    const std::size_t newest = log.wrapped ? (log.next + held - 1) % held : held - 1;
    for (std::size_t i = 0; i < held && out.size() < static_cast<std::size_t>(limit); ++i) {
        const ActivityRecord& r = log.ring[(newest + held - i) % held];
        if (r.Timestamp == base::TimePoint{}) continue;
        if (!user.empty() && !base::equalFold(r.User, user)) continue;
        if (!type.empty() && !base::equalFold(r.Type, type)) continue;
        out.push_back(r);
    }
    return out;
}

void ResetActivityLog() {
    auto& log = activityLog();
    std::unique_lock lock(log.mu);
    log.ring.clear();
    log.next = 0;
    log.wrapped = false;
}

}  // namespace tessaline::api
