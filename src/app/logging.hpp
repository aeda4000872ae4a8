// The desktop program's log files and audit trail, following the app
// settings: the rotating files fed by the log buffer, the hash-chained
// trail below the log folder that receives the program's own lines and the
// servers' activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/logbuffer.hpp"
#include "app/profile.hpp"
#include "app/store.hpp"
#include "audit/trail.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timetext.hpp"
#include "logfile/writer.hpp"

namespace tessaline::app {

// The result of checking the audit trail.
struct AuditCheck {
    int64_t Files = 0;
    uint64_t Records = 0;
    bool OK = false;
    std::string Problem;
    std::string File;
    int64_t Line = 0;
    int64_t Restarts = 0;
};
void to_json(base::OrderedJson& j, const AuditCheck& c);

// The audit folder that belongs to a log folder.
std::string auditDirOf(const std::string& logDir);

// The path cleaned lexically, without a trailing slash.
std::string cleanPath(const std::string& path);
// The form in which two folders are compared: cleanPath with ASCII letters
// in lower case (the program treats paths without regard to case).
std::string comparablePath(const std::string& path);
// Whether `path` is `folder` or lies below it, compared as comparablePath.
bool pathWithin(const std::string& path, const std::string& folder);

// Checks the trail in `dir`; the error only when it cannot be read.
base::Result<AuditCheck> verifyAuditDir(const std::string& dir);

class AppLogging {
public:
    // `actor` names the signed-in system user in the program's audit lines.
    AppLogging(std::shared_ptr<LogBuffer> logs, std::string actor);
    ~AppLogging();
    AppLogging(const AppLogging&) = delete;
    AppLogging& operator=(const AppLogging&) = delete;

    // Opens or moves the log files and the audit trail to follow `settings`
    // (log folder: the setting, else `defaultLogDir`). Failures are logged;
    // the previous writer stays.
    void apply(const Settings& settings, const std::string& defaultLogDir);
    // At exit: ends the trail with "the app closed", detaches and closes
    // the log files.
    void close();

    // Appends one of the program's own records ("app" protocol); with an
    // error its outcome is failure. Nothing happens without a trail.
    void auditApp(std::string_view type, std::string_view detail, const base::Error& err = {});

    bool auditActive() const;
    // The folder the log files are written to; empty without files.
    std::string activeDir() const;
    // Bytes in the log files; 0 without files.
    int64_t sizeBytes() const;
    // Every log file, oldest first, the current one last; none without files.
    std::vector<std::string> files() const;
    // Removes every log file and starts afresh.
    base::Error resetFiles();

    // Warns when the log files lie inside the setup's shared root or an
    // account's absolute home.
    void warnLogDirShared(const Profile& setup) const;

    const std::string& actor() const { return actor_; }

private:
    struct OpenTrail;
    // Lines to log once the logging lock is released: a log callback may
    // call back into this object.
    using Pending = std::vector<std::string>;

    void applyWriterLocked(const std::string& logDir, const logfile::Limits& limits, Pending& pending);
    void applyTrailLocked(const Settings& settings, const std::string& auditDir, Pending& pending);
    void appendAppLocked(audit::Record record, Pending& pending);
    void closeTrailLocked(const std::string& reason, Pending& pending);

    const std::shared_ptr<LogBuffer> logs_;
    const std::string actor_;

    mutable std::mutex mu_;
    // Shared with the buffer's sink, which writes into it.
    std::shared_ptr<logfile::Writer> writer_;
    // Shared with the activity sink, which appends without the logging lock.
    std::shared_ptr<OpenTrail> trail_;
    // When an activity record last failed to reach the trail and that was
    // logged (Unix nanoseconds); shared with the activity sink.
    const std::shared_ptr<std::atomic<int64_t>> lastActivityError_;
    bool seeded_ = false;  // the buffer got the files' last lines once
};

}  // namespace tessaline::app
