// Process-wide statistics: counters, live session counts, the most recent
// events, and the addresses and user keys that are blocked right now.
// Recording never fails and never waits for a consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timetext.hpp"

namespace tessaline::api {

inline constexpr std::size_t kRecentEventsCapacity = 200;
inline constexpr std::size_t kMaxBlockedEntries = 1024;

// Records a completed file operation ("upload", "download", "delete",
// "rename", "mkdir", "truncate"): an activity record, the counters, and the
// recent list. Callers publish the event themselves first.
void RecordEvent(std::string_view type, std::string_view user, std::string_view path, std::string_view dest,
                 int64_t size, std::string_view protocol, base::TimePoint timestamp, std::string_view ip,
                 std::string_view session);

// Records "login", "logout" or "login_failed": a log line, an activity
// record and a recent entry with the address as path; sign-ins and sign-outs
// are also published.
void RecordSessionID(std::string_view type, std::string_view user, std::string_view protocol, std::string_view ip,
                     std::string_view session);

// Records a failed file operation `op`: a log line, a failed activity record
// of type `op`, and a recent "error" entry with `op` as dest.
void RecordFailureFrom(std::string_view op, std::string_view user, std::string_view path, std::string_view protocol,
                       std::string_view ip, std::string_view session, const base::Error& err);

// Adds `delta` to the active sessions and to the counter of "ftp", "ftps"
// or "sftp".
void UpdateSessionCount(std::string_view protocol, int32_t delta);

// Blocks that the wrong-password protection starts and lifts.
void RecordBlockedIP(std::string_view address, base::TimePoint until);
void RecordBlockedUser(std::string_view key, base::TimePoint until);
void ClearBlockedIP(std::string_view address);
void ClearBlockedUser(std::string_view key);

// The statistics view: "uptime", "started_at", the counters and session
// counts, "recent_events" (oldest first), "blocked_ips" and "blocked_users"
// (only blocks that have not ended).
base::OrderedJson GetStats();

// Starts the statistics afresh (at every engine start).
void ResetStats();

}  // namespace tessaline::api
