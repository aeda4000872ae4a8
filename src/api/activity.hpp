// The process-wide activity log: the most recent activity records, and the
// audit sink through which every record also reaches the audit trail.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace tessaline::api {

inline constexpr std::size_t kActivityLogCapacity = 1000;

// Receives a copy of every activity record, on the recording thread and
// before the record enters the log. It must not record activity itself.
using AuditSink = std::function<void(const ActivityRecord&)>;

// Installs the sink; an empty function removes it.
void SetAuditSink(AuditSink sink);

// Stamps a missing time with now and hands the record to the audit sink only.
void Audit(ActivityRecord record);

// Stamps a missing time, hands the record to the audit sink, then keeps it
// in the log, overwriting the oldest record once the log is full.
void RecordActivity(ActivityRecord record);

// Newest first: at most `limit` records (100 when limit <= 0, never more
// than 500), optionally only those of `user` and of `type` (both ignoring
// case; empty means any).
std::vector<ActivityRecord> GetActivityLog(std::string_view user, std::string_view type, int limit);

// Empties the log (at every engine start).
void ResetActivityLog();

}  // namespace tessaline::api
