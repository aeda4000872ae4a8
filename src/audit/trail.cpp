#include "audit/trail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/crypto.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/random.hpp"
#include "base/syserr.hpp"

namespace tessaline::audit {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kPrefix = "audit-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr int64_t kLastLineWindow = 64 << 10;

std::string utcDate(base::TimePoint t) {
    const chr::year_month_day ymd{chr::floor<chr::days>(t)};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// The day an audit file name stands for; nullopt for any other name.
std::optional<chr::sys_days> fileDay(std::string_view name) {
    if (name.size() != kPrefix.size() + 10 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view date = name.substr(kPrefix.size(), 10);
    auto number = [&](size_t pos, size_t len, int& out) {
        out = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (date[i] < '0' || date[i] > '9') return false;
            out = out * 10 + (date[i] - '0');
        }
        return true;
    };
    int y, m, d;
    if (!number(0, 4, y) || date[4] != '-' || !number(5, 2, m) || date[7] != '-' || !number(8, 2, d))
        return std::nullopt;
    const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)),
                                  chr::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    return chr::sys_days(ymd);
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string dateOfFile(const std::string& path) {
    return baseName(path).substr(kPrefix.size(), 10);
}

// Reads [offset, offset + length) of the file.
base::Result<std::string> readAt(int fd, int64_t offset, int64_t length, const std::string& path) {
    std::string out(static_cast<size_t>(length), '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::sysError("read " + path, errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// The last non-empty line of a file of `size` bytes, read from the end in
// growing windows so that a long file is never read whole.
base::Result<std::string> lastLine(int fd, int64_t size, const std::string& path) {
    for (int64_t window = kLastLineWindow;; window *= 2) {
        const int64_t start = std::max<int64_t>(0, size - window);
        auto chunk = readAt(fd, start, size - start, path);
        if (!chunk) return chunk;
        std::string& text = *chunk;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t lf = text.rfind('\n');
        if (lf != std::string::npos) return text.substr(lf + 1);
        if (start == 0) return text;
    }
}

}  // namespace

base::Result<std::vector<std::string>> Files(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return out;
        return base::fail(base::sysError("open " + dir, ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeErr;
        if (fileDay(name) && it->symlink_status(typeErr).type() == fs::file_type::regular)
            out.push_back(it->path().string());
    }
    if (ec) return base::fail(base::sysError("read " + dir, ec.value()));
    std::sort(out.begin(), out.end());
    return out;
}

Trail::Trail(std::string dir, NowFunc now) : dir_(std::move(dir)), now_(std::move(now)) {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) host_ = name;
}

Trail::~Trail() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<Trail>> Trail::Open(const std::string& dir, int retentionDays, NowFunc now) {
    if (base::Error err = base::makeDirs(dir, 0700)) return base::fail(err);
    std::unique_ptr<Trail> trail(new Trail(dir, std::move(now)));
    trail->retention_ = chr::hours(24) * std::max(retentionDays, 0);
    if (base::Error err = trail->resume()) return base::fail(err);
    std::lock_guard lock(trail->mu_);
    trail->pruneLocked();
    return trail;
}

base::Error Trail::resume() {
    auto files = Files(dir_);
    if (!files) return files.error();
    if (files->empty()) return {};
    day_ = dateOfFile(files->back());

    for (auto it = files->rbegin(); it != files->rend(); ++it) {
        const std::string& path = *it;
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0) return base::sysError("open " + path, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return base::sysError("stat " + path, err);
        }
        int64_t size = st.st_size;
        // A record torn off by a crash is finished so that the next record
        // starts on a line of its own.
        if (size > 0) {
            auto lastByte = readAt(fd, size - 1, 1, path);
            if (!lastByte) {
                ::close(fd);
                return lastByte.error();
            }
            if (*lastByte != "\n") {
                const base::WriteOutcome w = base::writeAll(fd, "\n", path);
                if (w.error) {
                    ::close(fd);
                    return w.error;
                }
                ++size;
            }
        }
        auto line = lastLine(fd, size, path);
        ::close(fd);
        if (!line) return line.error();
        if (line->empty()) continue;

        const std::string name = baseName(path);
        auto record = DecodeRecord(*line);
        if (!record) {
            broken_ = "the last record of " + name + " cannot be read";
            return {};
        }
        if (RecordHash(*record) != record->Hash)
            broken_ = base::format("record %d of %s does not match its hash", record->Seq, name);
        seq_ = record->Seq;
        prev_ = record->Hash;
        return {};
    }
    return {};
}

base::Error Trail::Append(Record record) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("audit: trail is closed");
    if (!broken_.empty()) {
        Record restart;
        restart.Type = std::string(kChainRestarted);
        restart.Outcome = "failure";
        restart.Detail = broken_;
        if (base::Error err = appendLocked(std::move(restart))) return err;
        // Cleared only once the restart is on file, so a failed write does
        // not lose the reason.
        broken_.clear();
    }
    return appendLocked(std::move(record));
}

base::Error Trail::appendLocked(Record record) {
    const base::TimePoint now = now_();
    if (record.Time == base::TimePoint{}) record.Time = now;
    if (record.Outcome.empty()) record.Outcome = "success";
    if (record.Host.empty()) record.Host = host_;

    std::string date = utcDate(now);
    // A clock set back keeps writing into the later file, so the files stay
    // in chain order.
    if (!day_.empty() && date < day_) date = day_;
    if (fd_ < 0 || date != day_) {
        if (base::Error err = openDayLocked(date)) return err;
    }

    record.Seq = seq_ + 1;
    record.Prev = prev_;
    record.Hash.clear();
    // With "hash" empty the line is what the hash covers; it ends in
    // "hash":""}, so the hash then goes between those quotes.
    std::string line = EncodeRecord(record);
    const std::string hash = base::hexEncode(base::sha256(line));
    line.insert(line.size() - 2, hash);
    line.push_back('\n');

    const std::string path = dir_ + "/audit-" + day_ + ".jsonl";
    const base::WriteOutcome w = base::writeAll(fd_, line, path);
    if (w.error) {
        // Take back a partial line, or the next record would be glued to it.
        if (w.written > 0) (void)::ftruncate(fd_, static_cast<off_t>(fileSize_));
        return w.error;
    }
    fileSize_ += static_cast<int64_t>(w.written);
    seq_ = record.Seq;
    prev_ = hash;
    return {};
}

base::Error Trail::openDayLocked(const std::string& date) {
    if (base::Error err = closeFileLocked()) return err;
    const std::string path = dir_ + "/audit-" + date + ".jsonl";
    auto file = base::openForAppend(path);
    if (!file) return file.error();
    fd_ = file->fd;
    fileSize_ = file->size;
    day_ = date;
    pruneLocked();
    return {};
}

// Records are not flushed one by one (that would cost a disk round trip per
// record); a finished day's file is flushed when the trail moves on from it.
base::Error Trail::closeFileLocked() {
    if (fd_ < 0) return {};
    const std::string path = dir_ + "/audit-" + day_ + ".jsonl";
    base::Error err;
    if (::fdatasync(fd_) != 0) err = base::sysError("sync " + path, errno);
    if (::close(fd_) != 0 && !err) err = base::sysError("close " + path, errno);
    fd_ = -1;
    return err;
}

void Trail::SetRetention(int days) {
    std::lock_guard lock(mu_);
    retention_ = chr::hours(24) * std::max(days, 0);
    pruneLocked();
}

base::Error Trail::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return closeFileLocked();
}

void Trail::pruneLocked() {
    if (retention_ <= base::Duration::zero()) return;
    auto files = Files(dir_);
    if (!files) return;
    const base::TimePoint cutoff = now_() - retention_;
    for (const std::string& path : *files) {
        const std::string date = dateOfFile(path);
        if (date == day_) continue;
        const base::TimePoint end = chr::time_point_cast<base::Duration>(*fileDay(baseName(path)) + chr::days(1));
        if (end < cutoff) (void)::unlink(path.c_str());
    }
}

}  // namespace tessaline::audit
