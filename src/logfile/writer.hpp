// An append-only log file that rotates itself by size, keeps the total size
// of its files and the age of old files within limits, and hands back its
// last lines. The current file is <base>.log; rotated files are
// <base>-YYYYMMDD-HHMMSS-NNNNNNNNN.log (UTC), so their names sort by age.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timetext.hpp"

namespace tessaline::logfile {

using NowFunc = std::function<base::TimePoint()>;

struct Limits {
    int64_t TotalBytes = 0;         // current plus rotated files; <= 0: no limit
    base::Duration MaxAge{0};       // rotated files older than this go; <= 0: no limit
};

// The size at which the current file is rotated: a fifth of TotalBytes, at
// least 2048 bytes, at most (and without a size limit) 10 MiB.
int64_t segmentSize(const Limits& limits);

class Writer {
public:
    // `baseName` may not be empty nor hold a slash or backslash. Creates the
    // folder (0700) and opens or creates the current file (0600).
    static base::Result<std::unique_ptr<Writer>> Open(const std::string& dir, const std::string& baseName,
                                                      logfile::Limits limits, NowFunc now = base::now);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends the bytes in one write, rotating first when they would take
    // a non-empty current file past the segment size.
    base::Result<size_t> Write(std::string_view bytes);

    std::string Current() const;
    const std::string& Dir() const { return dir_; }
    logfile::Limits Limits() const;
    // Rotates when the current file is already over the new segment size,
    // then prunes.
    void SetLimits(logfile::Limits limits);
    // Rotated files oldest first, then the current file (even if missing).
    std::vector<std::string> Files() const;
    // Bytes in the current and rotated files.
    int64_t Size() const;
    // Deletes every file of the writer and starts an empty current file.
    base::Error Reset();
    // Closes the current file; a later Write opens it again.
    base::Error Close();

    // The last lines over all files, oldest first: at most `maxLines`
    // lines and about `maxBytes` bytes (each line counted with its line
    // feed). Reads without holding the writer's lock.
    std::vector<std::string> Tail(int maxLines, int64_t maxBytes) const;

private:
    struct FileInfo {
        std::string path;
        int64_t size;
        base::TimePoint mod;
    };

    Writer(std::string dir, std::string baseName, logfile::Limits limits, NowFunc now);

    base::Error openCurrentLocked();
    base::Error rotateLocked();
    void pruneLocked();
    std::vector<FileInfo> rotatedLocked() const;
    std::string currentPath() const { return dir_ + "/" + base_ + ".log"; }

    mutable std::mutex mu_;
    const std::string dir_;
    const std::string base_;
    logfile::Limits limits_;
    int fd_ = -1;
    int64_t size_ = 0;  // bytes in the current file, tracked so writes cost no stat
    NowFunc now_;
    base::TimePoint lastPrune_;
};

// Feeds every line of the files, in order, to `fn` (without the line feed
// and one trailing carriage return). Missing files are skipped; an error
// from `fn`, a line over 1 MiB or a read error stops and is returned.
base::Error ReadLines(const std::vector<std::string>& paths, const std::function<base::Error(std::string_view)>& fn);

}  // namespace tessaline::logfile
