/*
 * Turns the log settings to and from JSON and decides whether a set of them can be used. The
 * functions share no state: the number limits come from one table, a typed folder is reduced to
 * the text to store, and a candidate folder is compared with the shared folders and then tried
 * with a real file. Refusals come back as error values with text for the user. The writability
 * check creates the folder, so run it after the other checks if a refused folder should leave
 * nothing behind.
 */
#include "app/logsettings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/logging.hpp"
#include "app/store.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;

// Pairs the name used in the error text with a pointer to the member, so one loop can check every
// row. The lower limit is 0 for each and is not stored.
struct Bound {
    const char* name;
    int64_t LogSettings::*field;
    int64_t highest;
};
// The row order decides which error is reported when several numbers are out of range: MaxMB -1
// with KeepDays 40000 names logMaxMB. The limits are inclusive, so 36500 days pass and 36501 do
// not.
constexpr std::array<Bound, 3> kBounds{{
    {"logMaxMB", &LogSettings::MaxMB, 1048576},
    {"logKeepDays", &LogSettings::KeepDays, 36500},
    {"auditKeepDays", &LogSettings::AuditKeepDays, 36500},
}};

bool sameFolder(const std::string& a, const std::string& b) { return comparablePath(a) == comparablePath(b); }

// The path with its longest existing ancestor resolved through links and
// the missing rest appended; nothing when no ancestor resolves.
std::optional<std::string> resolvedForm(const std::string& path) {
    fs::path existing = path;
    fs::path rest;
    // With /srv/link leading to /data and nothing below it, /srv/link/new/logs fails twice, rest
    // grows to new/logs, and the result is /data/new/logs.
    while (true) {
        std::error_code ec;
        fs::path real = fs::canonical(existing, ec);
        // Joining an empty rest leaves a trailing separator, so the joined text is cleaned before
        // anyone compares it.
        if (!ec) return cleanPath((real / rest).string());
        // The root is its own parent, so without the second test the loop would never end there. A
        // relative path runs out of parents instead.
        if (!existing.has_parent_path() || existing.parent_path() == existing) return std::nullopt;
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
}

// Lists up to four spellings of one folder: as given, its host path, and the link-resolved form of
// each where that differs.
std::vector<std::string> formsOf(const std::string& folder) {
    std::vector<std::string> forms{cleanPath(folder)};
    const std::string host = cleanPath(HostPath(folder));
    if (host != forms[0]) forms.push_back(host);
    // Fixed before the loop, because the loop appends to the same vector and resolved forms need
    // no second pass.
    const size_t plain = forms.size();
    for (size_t i = 0; i < plain; ++i) {
        if (auto resolved = resolvedForm(forms[i]); resolved && *resolved != forms[i]) forms.push_back(*resolved);
    }
    return forms;
}

// Tests both directions for every pair of spellings, since a folder may match only in its resolved
// or host form. One match is enough.
bool overlap(const std::string& a, const std::string& b) {
    const auto formsA = formsOf(a);
    const auto formsB = formsOf(b);
    for (const auto& x : formsA) {
        for (const auto& y : formsB) {
            if (pathWithin(x, y) || pathWithin(y, x)) return true;
        }
    }
    return false;
}

}  // namespace

void to_json(base::OrderedJson& j, const LogSettings& s) {
    j = base::OrderedJson::object();
    j["dir"] = s.Dir;
    j["maxMB"] = s.MaxMB;
    j["keepDays"] = s.KeepDays;
    j["audit"] = s.Audit;
    j["auditKeepDays"] = s.AuditKeepDays;
}

void from_json(const base::OrderedJson& j, LogSettings& s) {
    base::readMember(j, "dir", s.Dir);
    base::readMember(j, "maxMB", s.MaxMB);
    base::readMember(j, "keepDays", s.KeepDays);
    base::readMember(j, "audit", s.Audit);
    base::readMember(j, "auditKeepDays", s.AuditKeepDays);
}

void to_json(base::OrderedJson& j, const LogSettingsView& v) {
    // Must come first: this overload replaces j with a new object, so keys added earlier would be
    // lost. The settings and the folders end up side by side in one flat object.
    to_json(j, v.settings);
    j["defaultDir"] = v.DefaultDir;
    j["activeDir"] = v.ActiveDir;
    j["auditDir"] = v.AuditDir;
    j["sizeBytes"] = v.SizeBytes;
    j["auditActive"] = v.AuditActive;
}

base::Error checkLogSettingsBounds(const LogSettings& s) {
    for (const auto& bound : kBounds) {
        const int64_t value = s.*bound.field;
        if (value < 0 || value > bound.highest)
            return base::errorf("setting %s must be between %d and %d", bound.name, 0, bound.highest);
    }
    return {};
}

base::Result<std::string> chooseLogDir(const std::string& typed, const std::string& current,
                                       const std::string& defaultDir) {
    const std::string folder(base::trimSpace(typed));
    if (folder.empty()) return std::string();
    if (folder[0] != '/') return base::fail(base::Error("the log folder must be a full path"));
    const std::string clean = cleanPath(folder);
    // An empty result stands for the default folder, so the setting keeps following the default
    // instead of pinning its present path.
    if (sameFolder(clean, defaultDir) || sameFolder(clean, HostPath(defaultDir))) return std::string();
    // The stored spelling is kept when the user submits its host form. If current is /a and its
    // host path is /b, typing /b returns /a.
    if (!current.empty() && sameFolder(clean, HostPath(current))) return current;
    return clean;
}

base::Error checkLogDirNotShared(const std::string& logDir, const std::vector<std::string>& shared) {
    for (const auto& folder : shared) {
        if (folder.empty()) continue;
        if (overlap(logDir, folder))
            return base::Error(
                "the log folder cannot be inside a shared folder: people who sign in could read or delete the logs");
    }
    return {};
}

base::Error checkLogDirWritable(const std::string& dir) {
    // The steps sit in a lambda so that whichever one fails gets the same prefix below.
    auto probe = [&]() -> base::Error {
        if (auto err = base::makeDirs(dir, 0700)) return err;
        const std::string path = dir + "/.tessaline-write-test-" + base::hexEncode(base::randomBytes(8));
        // O_EXCL together with a random name means an existing file is never opened, so the unlink
        // below removes only what was created here.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return base::sysError("open " + path, errno);
        ::close(fd);
        // A folder where files can be created but not removed is refused as well.
        if (::unlink(path.c_str()) != 0) return base::sysError("remove " + path, errno);
        return {};
    };
    if (auto err = probe()) return base::errorf("cannot use the log folder: %w", err);
    return {};
}

}  // namespace tessaline::app
