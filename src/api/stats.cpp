#include "api/stats.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/activity.hpp"
#include "api/records.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "events/event.hpp"
#include "events/stream.hpp"
#include "security/refusal.hpp"

namespace tessaline::api {

namespace {

using BlockedMap = std::unordered_map<std::string, base::TimePoint>;

struct StatsRecord {
    std::shared_mutex mu;  // guards the fields that are not atomic
    base::TimePoint startTime = base::now();
    std::atomic<int32_t> activeSessions{0};
    std::atomic<int64_t> uploads{0};
    std::atomic<int64_t> downloads{0};
    std::atomic<int64_t> deletes{0};
    std::atomic<int64_t> renames{0};
    std::atomic<int64_t> mkdirs{0};
    std::atomic<int64_t> errors{0};
    std::atomic<int64_t> bytesUp{0};
    std::atomic<int64_t> bytesDown{0};
    std::atomic<int32_t> ftpSessions{0};
    std::atomic<int32_t> ftpsSessions{0};
    std::atomic<int32_t> sftpSessions{0};
    std::vector<EventRecord> recent;
    std::size_t recentNext = 0;  // slot to overwrite once the ring is full
    BlockedMap blockedIPs;
    BlockedMap blockedUsers;
};

// Built with the process, so the first run's uptime counts from its start.
StatsRecord processStats;

// Caller holds the write lock.
void putRecentLocked(EventRecord record) {
    auto& s = processStats;
    if (s.recent.size() < kRecentEventsCapacity) {
        s.recent.push_back(std::move(record));
        return;
    }
    s.recent[s.recentNext] = std::move(record);
    s.recentNext = (s.recentNext + 1) % kRecentEventsCapacity;
}

void addRecent(bool isError, EventRecord record) {
    if (isError) processStats.errors.fetch_add(1);
    std::unique_lock lock(processStats.mu);
    putRecentLocked(std::move(record));
}

void recordBlocked(BlockedMap& map, std::string_view key, base::TimePoint until) {
    std::unique_lock lock(processStats.mu);
    if (map.size() >= kMaxBlockedEntries) {
        const base::TimePoint now = base::now();
        std::erase_if(map, [&](const auto& entry) { return entry.second <= now; });
        while (map.size() >= kMaxBlockedEntries) {
            map.erase(std::min_element(map.begin(), map.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    map[std::string(key)] = until;
}

void clearBlocked(BlockedMap& map, std::string_view key) {
    std::unique_lock lock(processStats.mu);
    map.erase(std::string(key));
}

// Blocks that have not ended, by key, with their end times.
base::OrderedJson activeBlocksLocked(const BlockedMap& map, base::TimePoint now) {
    std::map<std::string, base::TimePoint> active;
    for (const auto& [key, until] : map)
        if (until > now) active.emplace(key, until);
    base::OrderedJson out = base::OrderedJson::object();
    for (const auto& [key, until] : active) out[key] = base::formatRFC3339Nano(until, false);
    return out;
}

void recordRefusal(const std::string& protocol, const std::string& address, const std::string& reason) {
    const base::TimePoint now = base::now();
    const std::string lowerProtocol = base::toLower(protocol);
    RecordActivity(ActivityRecord{.Type = std::string(events::kConnectionRefused),
                                  .Protocol = lowerProtocol,
                                  .IP = address,
                                  .Status = std::string(kStatusFailed),
                                  .Error = reason,
                                  .Timestamp = now});
    addRecent(false, EventRecord{.Type = std::string(events::kConnectionRefused),
                                 .Path = address,
                                 .Dest = reason,
                                 .Protocol = lowerProtocol,
                                 .Timestamp = now});
}

// Refused connections feed the records from the start of the program on.
const bool refusalHookInstalled = (security::SetRefusalHook(recordRefusal), true);

}  // namespace

void RecordEvent(std::string_view type, std::string_view user, std::string_view path, std::string_view dest,
                 int64_t size, std::string_view protocol, base::TimePoint timestamp, std::string_view ip,
                 std::string_view session) {
    EventRecord record{.Type = std::string(type),
                       .User = std::string(user),
                       .Path = std::string(path),
                       .Dest = std::string(dest),
                       .Size = size,
                       .Protocol = std::string(protocol),
                       .Timestamp = timestamp,
                       .IP = std::string(ip),
                       .Session = std::string(session)};
    RecordActivity(ActivityRecord{.Type = record.Type,
                                  .User = record.User,
                                  .Path = record.Path,
                                  .Dest = record.Dest,
                                  .Size = size,
                                  .Protocol = record.Protocol,
                                  .IP = record.IP,
                                  .Session = record.Session,
                                  .Status = std::string(type == events::kError ? kStatusFailed : kStatusSuccess)});
    if (record.Timestamp == base::TimePoint{}) record.Timestamp = base::now();

    auto& s = processStats;
    std::unique_lock lock(s.mu);
    if (type == events::kError) {
        s.errors.fetch_add(1);
    } else if (type == events::kMkdir) {
        s.mkdirs.fetch_add(1);
    } else if (type == events::kDelete) {
        s.deletes.fetch_add(1);
    } else if (type == events::kRename) {
        s.renames.fetch_add(1);
    } else if (type == events::kUpload) {
        s.uploads.fetch_add(1);
        s.bytesUp.fetch_add(size);
    } else if (type == events::kDownload) {
        s.downloads.fetch_add(1);
        s.bytesDown.fetch_add(size);
    }
    putRecentLocked(std::move(record));
}

void RecordSessionID(std::string_view type, std::string_view user, std::string_view protocol, std::string_view ip,
                     std::string_view session) {
    const std::string upperProtocol = base::toUpper(protocol);
    if (type == events::kLogin) {
        base::logInfo("%s user %q signed in from %s", upperProtocol, user, ip);
    } else if (type == events::kLogout) {
        base::logInfo("%s user %q signed out (%s)", upperProtocol, user, ip);
    } else if (type == events::kLoginFailed) {
        base::logWarn("%s sign-in failed for %q from %s", upperProtocol, user, ip);
    }
    const bool failed = type == events::kLoginFailed;
    const base::TimePoint now = base::now();
    RecordActivity(ActivityRecord{.Type = std::string(type),
                                  .User = std::string(user),
                                  .Protocol = std::string(protocol),
                                  .IP = std::string(ip),
                                  .Session = std::string(session),
                                  .Status = std::string(failed ? kStatusFailed : kStatusSuccess),
                                  .Timestamp = now});
    addRecent(failed, EventRecord{.Type = std::string(type),
                                  .User = std::string(user),
                                  .Path = std::string(ip),
                                  .Protocol = std::string(protocol),
                                  .Timestamp = now,
                                  .Session = std::string(session)});
    if (failed) return;
    events::Publish(events::Event{.Type = std::string(type),
                                  .User = std::string(user),
                                  .Path = std::string(ip),
                                  .Protocol = std::string(protocol),
                                  .Timestamp = now});
}

void RecordFailureFrom(std::string_view op, std::string_view user, std::string_view path, std::string_view protocol,
                       std::string_view ip, std::string_view session, const base::Error& err) {
    base::logWarn("user %q %s %q failed: %v", user, op, path, err);
    const base::TimePoint now = base::now();
    RecordActivity(ActivityRecord{.Type = std::string(op),
                                  .User = std::string(user),
                                  .Path = std::string(path),
                                  .Protocol = std::string(protocol),
                                  .IP = std::string(ip),
                                  .Session = std::string(session),
                                  .Status = std::string(kStatusFailed),
                                  .Error = err.message(),
                                  .Timestamp = now});
    addRecent(true, EventRecord{.Type = std::string(events::kError),
                                .User = std::string(user),
                                .Path = std::string(path),
                                .Dest = std::string(op),
                                .Protocol = std::string(protocol),
                                .Timestamp = now});
}

void UpdateSessionCount(std::string_view protocol, int32_t delta) {
    auto& s = processStats;
    s.activeSessions.fetch_add(delta);
    if (protocol == "ftp") {
        s.ftpSessions.fetch_add(delta);
    } else if (protocol == "ftps") {
        s.ftpsSessions.fetch_add(delta);
    } else if (protocol == "sftp") {
        s.sftpSessions.fetch_add(delta);
    }
}

void RecordBlockedIP(std::string_view address, base::TimePoint until) {
    recordBlocked(processStats.blockedIPs, address, until);
}

void RecordBlockedUser(std::string_view key, base::TimePoint until) {
    recordBlocked(processStats.blockedUsers, key, until);
}

void ClearBlockedIP(std::string_view address) { clearBlocked(processStats.blockedIPs, address); }

void ClearBlockedUser(std::string_view key) { clearBlocked(processStats.blockedUsers, key); }

base::OrderedJson GetStats() {
    auto& s = processStats;
    std::shared_lock lock(s.mu);
    const base::TimePoint now = base::now();
    const base::Duration uptime = now - s.startTime;
    base::OrderedJson view = base::OrderedJson::object();
    view["uptime"] = uptime < std::chrono::seconds(1) ? std::string("0s") : base::formatDuration(uptime);
    view["started_at"] = base::formatRFC3339Nano(s.startTime, false);
    view["active_sessions"] = s.activeSessions.load();
    view["total_uploads"] = s.uploads.load();
    view["total_downloads"] = s.downloads.load();
    view["total_deletes"] = s.deletes.load();
    view["total_renames"] = s.renames.load();
    view["total_mkdirs"] = s.mkdirs.load();
    view["total_errors"] = s.errors.load();
    view["total_bytes_up"] = s.bytesUp.load();
    view["total_bytes_down"] = s.bytesDown.load();
    view["ftp_sessions"] = s.ftpSessions.load();
    view["ftps_sessions"] = s.ftpsSessions.load();
    view["sftp_sessions"] = s.sftpSessions.load();
    base::OrderedJson recent = base::OrderedJson::array();
    // Oldest first: from the next slot to overwrite round to the one before it.
    for (std::size_t i = 0; i < s.recent.size(); ++i) recent.push_back(s.recent[(s.recentNext + i) % s.recent.size()]);
    view["recent_events"] = std::move(recent);
    view["blocked_ips"] = activeBlocksLocked(s.blockedIPs, now);
    view["blocked_users"] = activeBlocksLocked(s.blockedUsers, now);
    return view;
}

void ResetStats() {
    auto& s = processStats;
    std::unique_lock lock(s.mu);
    s.startTime = base::now();
    for (auto* counter : {&s.uploads, &s.downloads, &s.deletes, &s.renames, &s.mkdirs, &s.errors, &s.bytesUp,
                          &s.bytesDown})
        counter->store(0);
    for (auto* count : {&s.activeSessions, &s.ftpSessions, &s.ftpsSessions, &s.sftpSessions}) count->store(0);
    s.recent.clear();
    s.recentNext = 0;
    s.blockedIPs.clear();
    s.blockedUsers.clear();
}

}  // namespace tessaline::api
