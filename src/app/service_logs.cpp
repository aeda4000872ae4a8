// The service's log view: the recent lines, clearing and exporting them, the
// log settings, opening the log folder, and checking the audit trail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/service.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "base/timetext.hpp"
#include "logfile/writer.hpp"

namespace tessaline::app {
namespace {

constexpr size_t kLogViewLines = 5000;
constexpr size_t kExportBuffer = 4096;

// One CSV field: quoted when it holds the separator, a quote or a line
// break, or starts with a blank; quotes inside are doubled.
void appendCSVField(std::string& out, std::string_view field) {
    const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!field.empty() && (field.front() == ' ' || field.front() == '\t'));
    if (!quote) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string csvRow(std::string_view time, std::string_view level, std::string_view message) {
    std::string row;
    appendCSVField(row, time);
    row.push_back(',');
    appendCSVField(row, level);
    row.push_back(',');
    appendCSVField(row, message);
    row.push_back('\n');
    return row;
}

// "tessaline-log-YYYYMMDD-HHMMSS.csv" in local time.
std::string exportFileName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return base::format("tessaline-log-%s.csv", stamp);
}

// Buffered CSV output to an open file; the first write error sticks.
class CSVFile {
public:
    CSVFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    void row(std::string_view time, std::string_view level, std::string_view message) {
        pending_ += csvRow(time, level, message);
        if (pending_.size() >= kExportBuffer) flush();
    }
    void flush() {
        if (!err_ && !pending_.empty()) err_ = base::writeAll(fd_, pending_, name_).error;
        pending_.clear();
    }
    const base::Error& error() const { return err_; }

private:
    int fd_;
    std::string name_;
    std::string pending_;
    base::Error err_;
};

}  // namespace

std::vector<std::string> Service::Logs() const {
    if (guard()) return {};
    return logs_->Tail(kLogViewLines);
}

std::string Service::logDir() const {
    app::Settings settings;
    {
        std::lock_guard lock(mu_);
        settings = settings_;
    }
    return store_.LogDirOf(settings);
}

std::vector<std::string> Service::sharedFoldersLocked() const {
    std::vector<std::string> folders;
    for (const app::Profile* setup : {&profile_, &live_}) {
        if (!setup->Root.empty()) folders.push_back(setup->Root);
        for (const auto& account : setup->Accounts) {
            if (account.Home.starts_with('/')) folders.push_back(account.Home);
        }
    }
    return folders;
}

base::Error Service::ClearLogs() {
    if (auto err = guard()) return err;
    logs_->Clear();
    base::Error err = logging_->resetFiles();
    logging_->auditApp("app.logs_cleared", "", err);
    return err;
}

base::Result<std::string> Service::ExportLogs() {
    if (auto err = guard()) return base::fail(err);
    auto chosen = host_->SaveFile("Export log", exportFileName());
    if (!chosen || chosen->empty()) return chosen;
    const std::string path = *chosen;

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        base::Error err = base::sysError("open " + path, errno);
        logging_->auditApp("app.logs_exported", path, err);
        return base::fail(err);
    }
    CSVFile csv(fd, path);
    csv.row("time", "level", "message");
    auto writeLine = [&](std::string_view line) {
        const LogLineParts parts = splitLogLine(line);
        csv.row(parts.time, csvSafe(parts.level), csvSafe(parts.message));
        return csv.error();
    };
    base::Error err;
    if (const auto files = logging_->files(); !files.empty()) {
        err = logfile::ReadLines(files, writeLine);
    } else {
        for (const auto& line : logs_->Lines()) {
            if ((err = writeLine(line))) break;
        }
    }
    csv.flush();
    if (!err) err = csv.error();
    if (::close(fd) != 0 && !err) err = base::sysError("close " + path, errno);
    logging_->auditApp("app.logs_exported", path, err);
    if (err) return base::fail(err);
    return path;
}

base::Result<LogSettingsView> Service::LogSettings() const {
    if (auto err = guard()) return base::fail(err);
    app::Settings settings;
    {
        std::lock_guard lock(mu_);
        settings = settings_;
    }
    LogSettingsView view;
    view.settings = {settings.LogDir, settings.LogMaxMB, settings.LogKeepDays, settings.Audit, settings.AuditKeepDays};
    const std::string defaultDir = store_.DefaultLogDir();
    std::string active = store_.LogDirOf(settings);
    if (std::string open = logging_->activeDir(); !open.empty()) active = open;
    view.settings.Dir = HostPath(view.settings.Dir);
    view.DefaultDir = HostPath(defaultDir);
    view.ActiveDir = HostPath(active);
    view.AuditDir = HostPath(auditDirOf(active));
    view.SizeBytes = logging_->sizeBytes();
    view.AuditActive = logging_->auditActive();
    return view;
}

base::Error Service::SaveLogSettings(app::LogSettings wanted) {
    if (auto err = guard()) return err;
    // Also keeps the log files opened where the last saved settings say.
    std::lock_guard serial(settingsSaveMu_);
    app::Settings previous;
    std::vector<std::string> shared;
    {
        std::lock_guard lock(mu_);
        previous = settings_;
        shared = sharedFoldersLocked();
    }
    if (auto err = checkLogSettingsBounds(wanted)) return err;
    const std::string defaultDir = store_.DefaultLogDir();
    auto dir = chooseLogDir(wanted.Dir, previous.LogDir, defaultDir);
    if (!dir) return dir.error();
    const std::string effective = dir->empty() ? defaultDir : *dir;
    if (auto err = checkLogDirNotShared(effective, shared)) return err;
    if (auto err = checkLogDirWritable(effective)) return err;

    app::Settings updated;
    {
        std::lock_guard lock(mu_);
        settings_.LogDir = *dir;
        settings_.LogMaxMB = wanted.MaxMB;
        settings_.LogKeepDays = wanted.KeepDays;
        settings_.Audit = wanted.Audit;
        settings_.AuditKeepDays = wanted.AuditKeepDays;
        updated = settings_;
    }
    if (auto err = store_.SaveSettings(updated)) {
        {
            std::lock_guard lock(mu_);
            settings_ = previous;
        }
        logging_->auditApp("app.log_settings_saved", base::format("not saved: folder=%s", effective), err);
        return err;
    }
    const std::string detail = base::format("folder=%s maxMB=%d keepDays=%d audit=%t auditKeepDays=%d", effective,
                                            wanted.MaxMB, wanted.KeepDays, wanted.Audit, wanted.AuditKeepDays);
    const bool auditWasOn = logging_->auditActive();
    logging_->auditApp("app.log_settings_saved", detail);
    logging_->apply(updated, defaultDir);
    // A trail that was just opened records the change too.
    if (!auditWasOn && logging_->auditActive()) logging_->auditApp("app.log_settings_saved", detail);
    base::logInfo("Log settings saved: %s", detail);
    notify();
    return {};
}

base::Error Service::OpenLogFolder() {
    if (auto err = guard()) return err;
    const std::string dir = logDir();
    if (auto err = base::makeDirs(dir, 0700)) return err;
    return host_->OpenFolder(HostPath(dir));
}

base::Result<AuditCheck> Service::VerifyAudit() {
    if (auto err = guard()) return base::fail(err);
    auto check = verifyAuditDir(auditDirOf(logDir()));
    if (!check) return check;
    base::Error problem = check->OK ? base::Error() : base::Error(check->Problem);
    logging_->auditApp("app.audit_verified", base::format("%d file(s), %d record(s)", check->Files, check->Records),
                       problem);
    return check;
}

}  // namespace tessaline::app
