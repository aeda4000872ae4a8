/*
 * Keeps the log files and the audit trail in step with the settings and reports on both. apply()
 * opens, adjusts or moves the writer and then the trail; from then on the log buffer feeds the
 * writer through a sink, while server activity reaches the trail through a second sink that runs
 * without mu_. The program's own records enter through auditApp. Messages produced under mu_ are
 * collected in a Pending list and logged after it is released. close() undoes the set-up,
 * detaching each sink before closing what it writes to.
 */
#include "app/logging.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include "api/activity.hpp"
#include "api/records.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace tessaline::app {

namespace {

// Bounds on how much of the existing log files is read back into the buffer at the first
// successful opening.
constexpr int kSeedLines = 5000;
constexpr int64_t kSeedBytes = 1048576;
constexpr int64_t kBytesPerMB = 1048576;
constexpr std::chrono::seconds kActivityErrorInterval{60};
constexpr std::string_view kProductName = "Tessaline " TESSALINE_VERSION;

// Hands the buffer's completed lines to the rotating files.
class WriterSink final : public LineSink {
public:
    explicit WriterSink(std::shared_ptr<logfile::Writer> writer) : writer_(std::move(writer)) {}
    // A failed write cannot be reported from here: it would be logged into
    // the same failing files, line after line.
    void writeLines(std::string_view lines) override { (void)writer_->Write(lines); }

private:
    // Shared, so the writer outlives its place in AppLogging for as long as the buffer still holds
    // this sink.
    std::shared_ptr<logfile::Writer> writer_;
};

// value * factor for a limit where 0 means none, held at the largest value
// instead of overflowing (the settings file may have been edited by hand).
int64_t limitProduct(int64_t value, int64_t factor) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    if (value <= 0) return 0;
    // Dividing first avoids the overflow being tested for. At 86,400,000,000,000 ns a day, 106751
    // days still fit and 106752 become the largest value.
    if (value > most / factor) return most;
    return value * factor;
}

logfile::Limits fileLimits(const Settings& settings) {
    constexpr int64_t nsPerDay = std::chrono::nanoseconds(std::chrono::hours(24)).count();
    logfile::Limits limits;
    limits.TotalBytes = limitProduct(settings.LogMaxMB, kBytesPerMB);
    limits.MaxAge = base::Duration(limitProduct(settings.LogKeepDays, nsPerDay));
    return limits;
}

// Days for the trail's retention. Anything past some centuries keeps every
// file all the same, and the trail counts its retention in nanoseconds.
int retentionDays(int64_t days) {
    // 100000 days are 8.64e18 ns, still below the 64-bit maximum of about 9.22e18. Negative
    // settings become 0.
    constexpr int64_t kLongest = 100000;
    return static_cast<int>(std::clamp<int64_t>(days, 0, kLongest));
}

// Call without mu_ held: printing runs the log callbacks.
void logPending(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) base::logger().print(line);
}

std::string appendFailed(const base::Error& err) {
    return base::format("[ERROR] Cannot write the audit trail: %v", err);
}

}  // namespace

// The open trail, and whether this program has started closing it: an
// append refused after that is expected and not worth a log line.
struct AppLogging::OpenTrail {
    explicit OpenTrail(std::unique_ptr<audit::Trail> t) : trail(std::move(t)) {}
    const std::unique_ptr<audit::Trail> trail;
    // Atomic because it is set under mu_ but read by the activity sink, which does not take that
    // lock.
    std::atomic<bool> closing{false};
};

// Replaces whatever j held. Problem and file are written even when empty, so readers find the same
// keys each time.
void to_json(base::OrderedJson& j, const AuditCheck& c) {
    j = base::OrderedJson::object();
    j["files"] = c.Files;
    j["records"] = c.Records;
    j["ok"] = c.OK;
    j["problem"] = c.Problem;
    j["file"] = c.File;
    j["line"] = c.Line;
    j["restarts"] = c.Restarts;
}

std::string auditDirOf(const std::string& logDir) { return (std::filesystem::path(logDir) / "audit").string(); }

// Works on the text alone, so links are not resolved and the folder need not exist.
// "/var/log//x/../" becomes "/var/log", while "/" keeps its slash.
std::string cleanPath(const std::string& path) {
    std::string cleaned = std::filesystem::path(path).lexically_normal().string();
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    return cleaned;
}

std::string comparablePath(const std::string& path) { return base::toLower(cleanPath(path)); }

// "/data/logs" lies within "/data", but "/database" does not: the character after the shared
// prefix must be a slash. An empty path on either side is never within.
bool pathWithin(const std::string& path, const std::string& folder) {
    const std::string inner = comparablePath(path);
    const std::string outer = comparablePath(folder);
    if (outer.empty() || inner.empty()) return false;
    if (inner == outer) return true;
    // The root already ends in its slash, so the test below would wrongly look for a second one.
    if (outer == "/") return inner.front() == '/';
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// A trail that was read but found broken is a successful result with OK false; the error is for a
// check that could not be made.
base::Result<AuditCheck> verifyAuditDir(const std::string& dir) {
    auto [report, err] = audit::Verify(dir);
    if (err) return base::fail(err);
    AuditCheck check;
    check.Files = report.Files;
    check.Records = report.Records;
    check.OK = report.OK;
    check.Problem = std::move(report.Problem);
    check.File = std::move(report.File);
    check.Line = report.Line;
    check.Restarts = report.Restarts;
    return check;
}

AppLogging::AppLogging(std::shared_ptr<LogBuffer> logs, std::string actor)
    : logs_(std::move(logs)), actor_(std::move(actor)), lastActivityError_(std::make_shared<std::atomic<int64_t>>(0)) {}

AppLogging::~AppLogging() { close(); }

// The lists are logged last, once a newly opened writer is attached, so messages about the switch
// reach the new files.
void AppLogging::apply(const Settings& settings, const std::string& defaultLogDir) {
    const std::string logDir = settings.LogDir.empty() ? defaultLogDir : settings.LogDir;
    logs_->SetLimit(LogBuffer::kDefaultLimit);
    Pending pending;
    {
        std::lock_guard lock(mu_);
        applyWriterLocked(logDir, fileLimits(settings), pending);
        applyTrailLocked(settings, auditDirOf(logDir), pending);
    }
    logPending(pending);
}

// Caller holds mu_. Attach takes the buffer's lock inside it, so code running under the buffer's
// lock, such as WriterSink, must never take mu_.
void AppLogging::applyWriterLocked(const std::string& logDir, const logfile::Limits& limits, Pending& pending) {
    if (writer_ && comparablePath(writer_->Dir()) == comparablePath(logDir)) {
        writer_->SetLimits(limits);
        return;
    }
    // Opened before the old writer is touched, so a failure leaves logging where it was.
    auto opened = logfile::Writer::Open(logDir, "tessaline", limits);
    if (!opened) {
        pending.push_back(base::format("[ERROR] Cannot write the log files in %s: %v", logDir, opened.error()));
        return;
    }
    std::shared_ptr<logfile::Writer> fresh = std::move(*opened);
    std::vector<std::string> earlier;
    if (!seeded_) {
        // Read before Attach, which writes the buffer's live lines into these files; reading
        // afterwards would show those lines twice. It happens once, so a later move of the folder
        // does not insert old lines again.
        earlier = fresh->Tail(kSeedLines, kSeedBytes);
        seeded_ = true;
    }
    // Once Attach returns, the buffer no longer writes to the old writer.
    logs_->Attach(std::make_shared<WriterSink>(fresh), std::move(earlier));
    if (writer_) (void)writer_->Close();
    writer_ = std::move(fresh);
}

// Caller holds mu_. The trail is ended when auditing is off, given a new retention when the folder
// is unchanged, and otherwise opened afresh.
void AppLogging::applyTrailLocked(const Settings& settings, const std::string& auditDir, Pending& pending) {
    if (!settings.Audit) {
        if (!trail_) return;
        const std::string reason = "turned off in Advanced";
        closeTrailLocked(reason, pending);
        pending.push_back(base::format("[INFO] Detailed audit trail stopped: %s", reason));
        return;
    }
    if (trail_ && comparablePath(trail_->trail->Dir()) == comparablePath(auditDir)) {
        trail_->trail->SetRetention(retentionDays(settings.AuditKeepDays));
        return;
    }
    // The old trail is closed before the new one opens, unlike the log writer. If opening then
    // fails there is no trail, and the next apply() tries again.
    if (trail_) closeTrailLocked("the audit folder moved to " + auditDir, pending);

    auto opened = audit::Trail::Open(auditDir, retentionDays(settings.AuditKeepDays));
    if (!opened) {
        pending.push_back(base::format("[ERROR] Cannot keep the audit trail in %s: %v", auditDir, opened.error()));
        return;
    }
    trail_ = std::make_shared<OpenTrail>(std::move(*opened));

    // The sink runs on the engine's tasks without the logging lock; what it
    // holds keeps the trail alive while a record is being written.
    api::SetAuditSink([open = trail_, lastError = lastActivityError_](const api::ActivityRecord& activity) {
        audit::Record record;
        record.Time = activity.Timestamp;
        record.Type = activity.Type;
        record.Actor = activity.User;
        record.Protocol = activity.Protocol;
        record.IP = activity.IP;
        record.Session = activity.Session;
        record.Path = activity.Path;
        record.Dest = activity.Dest;
        record.Size = activity.Size;
        record.Error = activity.Error;
        if (activity.Status == api::kStatusFailed) record.Outcome = "failure";
        const base::Error err = open->trail->Append(std::move(record));
        // The append comes first and the flag is read afterwards, so a refusal caused by closing
        // stays silent.
        if (!err || open->closing.load()) return;
        // At most one line a minute: a full disk would otherwise log every
        // file operation.
        const int64_t now = base::now().time_since_epoch().count();
        int64_t last = lastError->load();
        const int64_t interval = std::chrono::nanoseconds(kActivityErrorInterval).count();
        // Zero means nothing was logged yet, so the first failure is reported. After a line at 0
        // s, a failure at 59 s is dropped and one at 60 s is logged.
        if (last != 0 && now - last < interval) return;
        // When several tasks fail at the same moment, one wins the exchange and prints; the others
        // see a changed value and return.
        if (!lastError->compare_exchange_strong(last, now)) return;
        base::logger().print(appendFailed(err));
    });

    audit::Record started;
    started.Type = "audit.started";
    started.Detail = std::string(kProductName);
    appendAppLocked(std::move(started), pending);
    pending.push_back(base::format("[INFO] Detailed audit trail: %s", HostPath(auditDir)));
}

// Caller holds mu_. Fills in the actor and protocol where the record has none, and puts a failure
// in `pending` because logging here could re-enter this object.
void AppLogging::appendAppLocked(audit::Record record, Pending& pending) {
    if (!trail_) return;
    if (record.Actor.empty()) record.Actor = actor_;
    if (record.Protocol.empty()) record.Protocol = "app";
    if (base::Error err = trail_->trail->Append(std::move(record))) pending.push_back(appendFailed(err));
}

void AppLogging::closeTrailLocked(const std::string& reason, Pending& pending) {
    if (!trail_) return;
    // The order matters: the activity sink is removed first, the closing record is appended while
    // the trail is still open, and the flag is raised before Close so that a sink call still under
    // way fails quietly.
    api::SetAuditSink({});
    audit::Record stopped;
    stopped.Type = "audit.stopped";
    stopped.Detail = reason;
    appendAppLocked(std::move(stopped), pending);
    trail_->closing.store(true);
    // Closing flushes the day's file; records may be lost when that fails.
    if (base::Error err = trail_->trail->Close()) pending.push_back(appendFailed(err));
    // Gives up this reference only; a running sink call may hold the trail a little longer.
    trail_.reset();
}

// Calling it again does nothing more, since both pointers are reset; the destructor relies on that
// after an explicit close.
void AppLogging::close() {
    Pending pending;
    {
        std::lock_guard lock(mu_);
        closeTrailLocked("the app closed", pending);
        if (writer_) {
            // Attach waits for the buffer's lock, so no write is in progress when the writer
            // closes. The pending lines logged afterwards reach the buffer but not the files.
            logs_->Attach(nullptr);
            (void)writer_->Close();
            writer_.reset();
        }
    }
    logPending(pending);
}

// For an empty error the outcome is left at the record's default.
void AppLogging::auditApp(std::string_view type, std::string_view detail, const base::Error& err) {
    audit::Record record;
    record.Type = type;
    record.Detail = detail;
    if (err) {
        record.Outcome = "failure";
        record.Error = err.message();
    }
    Pending pending;
    {
        std::lock_guard lock(mu_);
        appendAppLocked(std::move(record), pending);
    }
    logPending(pending);
}

// Tells whether a trail is open, not whether the setting is on: it is false when opening failed.
bool AppLogging::auditActive() const {
    std::lock_guard lock(mu_);
    return trail_ != nullptr;
}

std::string AppLogging::activeDir() const {
    std::lock_guard lock(mu_);
    return writer_ ? writer_->Dir() : std::string();
}

int64_t AppLogging::sizeBytes() const {
    std::lock_guard lock(mu_);
    return writer_ ? writer_->Size() : 0;
}

std::vector<std::string> AppLogging::files() const {
    std::lock_guard lock(mu_);
    return writer_ ? writer_->Files() : std::vector<std::string>{};
}

// Holds mu_ so apply() and close() cannot replace the writer meanwhile. Without a writer it
// reports success.
base::Error AppLogging::resetFiles() {
    std::lock_guard lock(mu_);
    return writer_ ? writer_->Reset() : base::Error();
}

void AppLogging::warnLogDirShared(const Profile& setup) const {
    std::string logDir;
    {
        std::lock_guard lock(mu_);
        if (!writer_) return;
        // Copied so the warning is logged without mu_, which a log callback may need.
        logDir = writer_->Dir();
    }
    std::vector<std::string> shared;
    if (!setup.Root.empty()) shared.push_back(setup.Root);
    for (const Account& account : setup.Accounts)
        if (std::filesystem::path(account.Home).is_absolute()) shared.push_back(account.Home);
    // Stops at the first match, so one warning appears even when several shared folders contain
    // the logs.
    for (const std::string& folder : shared) {
        if (pathWithin(logDir, folder)) {
            base::logWarn(
                "The log folder %s is inside the shared folder %s: people who sign in can read or delete the logs. "
                "Choose another log folder in Advanced.",
                logDir, folder);
            return;
        }
    }
}

}  // namespace tessaline::app
