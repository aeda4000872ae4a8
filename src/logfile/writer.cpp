#include "logfile/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/fileio.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"

namespace tessaline::logfile {
namespace {

namespace chr = std::chrono;

constexpr int64_t kMinSegment = 2048;
constexpr int64_t kMaxSegment = 10 << 20;
constexpr base::Duration kAgePruneInterval = chr::minutes(10);
// Files stamped this far in the future mean the clock was turned back.
constexpr base::Duration kClockSkew = chr::minutes(1);

// UTC as YYYYMMDD-HHMMSS-NNNNNNNNN.
std::string rotationStamp(base::TimePoint t) {
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss hms{chr::floor<chr::seconds>(t - day)};
    const int64_t nanos = (t - chr::floor<chr::seconds>(t)).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02d-%09lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<long long>(nanos));
    return buf;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int64_t segmentSize(const Limits& limits) {
    if (limits.TotalBytes <= 0) return kMaxSegment;
    const int64_t fifth = limits.TotalBytes / 5;
    if (fifth > kMaxSegment) return kMaxSegment;
    return std::max(fifth, kMinSegment);
}

Writer::Writer(std::string dir, std::string baseName, logfile::Limits limits, NowFunc now)
    : dir_(std::move(dir)), base_(std::move(baseName)), limits_(limits), now_(std::move(now)) {}

Writer::~Writer() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& dir, const std::string& baseName,
                                                   logfile::Limits limits, NowFunc now) {
    if (baseName.empty() || baseName.find_first_of("/\\") != std::string::npos)
        return base::fail(base::Error("logfile: invalid base name"));
    if (base::Error err = base::makeDirs(dir, 0700)) return base::fail(err);
    std::unique_ptr<Writer> w(new Writer(dir, baseName, limits, std::move(now)));
    std::lock_guard lock(w->mu_);
    if (base::Error err = w->openCurrentLocked()) return base::fail(err);
    if (w->size_ >= segmentSize(limits)) {
        // On failure the writer's destructor closes the file.
        if (base::Error err = w->rotateLocked()) return base::fail(err);
    }
    w->pruneLocked();
    return w;
}

base::Error Writer::openCurrentLocked() {
    auto file = base::openForAppend(currentPath());
    if (!file) return file.error();
    fd_ = file->fd;
    size_ = file->size;
    return {};
}

base::Result<size_t> Writer::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
        if (base::Error err = openCurrentLocked()) return base::fail(err);
    }
    if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > segmentSize(limits_)) {
        if (base::Error err = rotateLocked()) return base::fail(err);
        pruneLocked();
    } else if (limits_.MaxAge > base::Duration::zero() && now_() - lastPrune_ >= kAgePruneInterval) {
        pruneLocked();
    }
    const base::WriteOutcome w = base::writeAll(fd_, bytes, currentPath());
    size_ += static_cast<int64_t>(w.written);
    if (w.error) return base::fail(w.error);
    return w.written;
}

base::Error Writer::rotateLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const std::string stem = dir_ + "/" + base_ + "-" + rotationStamp(now_());
    std::string target = stem + ".log";
    for (int n = 1; exists(target); ++n) target = stem + "-" + std::to_string(n) + ".log";

    const std::string current = currentPath();
    if (::rename(current.c_str(), target.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        const base::Error err = base::sysError("rename " + current + " " + target, code);
        // Keep somewhere to write to.
        (void)openCurrentLocked();
        return err;
    }
    return openCurrentLocked();
}

std::vector<Writer::FileInfo> Writer::rotatedLocked() const {
    namespace fs = std::filesystem;
    std::vector<FileInfo> out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return out;
    const std::string prefix = base_ + "-";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
        const std::string path = dir_ + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const base::TimePoint mod{chr::seconds(st.st_mtim.tv_sec) + chr::nanoseconds(st.st_mtim.tv_nsec)};
        out.push_back({path, st.st_size, mod});
    }
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
    return out;
}

void Writer::pruneLocked() {
    std::vector<FileInfo> files = rotatedLocked();
    const base::TimePoint now = now_();
    lastPrune_ = now;
    size_t first = 0;  // oldest file still kept

    if (limits_.MaxAge > base::Duration::zero()) {
        const bool clockTurnedBack =
            std::any_of(files.begin(), files.end(), [&](const FileInfo& f) { return f.mod > now + kClockSkew; });
        const base::TimePoint cutoff = now - limits_.MaxAge;
        while (!clockTurnedBack && first < files.size() && files[first].mod < cutoff) {
            (void)::unlink(files[first].path.c_str());
            ++first;
        }
    }

    if (limits_.TotalBytes > 0) {
        int64_t total = std::max(size_, segmentSize(limits_));
        for (size_t i = first; i < files.size(); ++i) total += files[i].size;
        for (; first < files.size() && total > limits_.TotalBytes; ++first) {
            if (::unlink(files[first].path.c_str()) == 0) total -= files[first].size;
        }
    }
}

std::string Writer::Current() const { return currentPath(); }

logfile::Limits Writer::Limits() const {
    std::lock_guard lock(mu_);
    return limits_;
}

void Writer::SetLimits(logfile::Limits limits) {
    std::lock_guard lock(mu_);
    limits_ = limits;
    // A failed rotation leaves the current file open; the next Write tries again.
    if (size_ > segmentSize(limits_)) (void)rotateLocked();
    pruneLocked();
}

std::vector<std::string> Writer::Files() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const FileInfo& f : rotatedLocked()) out.push_back(f.path);
    out.push_back(currentPath());
    return out;
}

int64_t Writer::Size() const {
    std::lock_guard lock(mu_);
    int64_t total = size_;
    for (const FileInfo& f : rotatedLocked()) total += f.size;
    return total;
}

base::Error Writer::Reset() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = 0;
    std::vector<std::string> problems;
    std::vector<std::string> paths;
    for (const FileInfo& f : rotatedLocked()) paths.push_back(f.path);
    paths.push_back(currentPath());
    for (const std::string& path : paths) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            problems.push_back(base::sysError("remove " + path, errno).message());
    }
    if (base::Error err = openCurrentLocked()) problems.push_back(err.message());
    if (problems.empty()) return {};
    return base::Error(base::join(problems, "\n"));
}

base::Error Writer::Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::sysError("close " + currentPath(), errno);
    return {};
}

}  // namespace tessaline::logfile
