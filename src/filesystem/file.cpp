#include "filesystem/file.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/syserr.hpp"
#include "filesystem/confined.hpp"

namespace tessaline::filesystem {

FileInfo fileInfoFromStat(std::string name, const struct stat& st) {
    FileInfo info;
    info.Name = std::move(name);
    info.Size = st.st_size;
    info.Mode = st.st_mode;
    info.ModTime =
        base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return info;
}

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(std::span<char> buffer) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::fail(base::errFileClosed());
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return base::fail(base::errnoError(errno));
    }
}

base::Result<size_t> File::ReadNow(std::span<char> buffer) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::fail(base::errFileClosed());
    iovec piece{buffer.data(), buffer.size()};
    for (;;) {
        const ssize_t n = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        // A file system that cannot tell without waiting answers EOPNOTSUPP.
        if (errno == EAGAIN || errno == EOPNOTSUPP)
            return base::fail(base::Error("would wait for the disk", kWouldWait));
        if (errno != EINTR) return base::fail(base::errnoError(errno));
    }
}

base::Result<size_t> File::ReadAt(std::span<char> buffer, int64_t offset) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::fail(base::errFileClosed());
    size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::pread(fd_, buffer.data() + got, buffer.size() - got, offset + static_cast<int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::errnoError(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

base::WriteOutcome File::WriteAt(std::string_view data, int64_t offset) {
    std::shared_lock lock(mu_);
    base::WriteOutcome out;
    if (fd_ < 0) {
        out.error = base::errFileClosed();
        return out;
    }
    while (out.written < data.size()) {
        const ssize_t n = ::pwrite(fd_, data.data() + out.written, data.size() - out.written,
                                   offset + static_cast<int64_t>(out.written));
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = base::errnoError(errno);
            break;
        }
        out.written += static_cast<size_t>(n);
    }
    return out;
}

base::Error File::Seek(int64_t offset) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::errFileClosed();
    if (::lseek(fd_, offset, SEEK_SET) < 0) return base::errnoError(errno);
    return {};
}

base::Result<FileInfo> File::Stat() {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::fail(base::errFileClosed());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::fail(base::errnoError(errno));
    return fileInfoFromStat(name_, st);
}

base::Error File::Truncate(int64_t size) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return base::errFileClosed();
    for (;;) {
        if (::ftruncate(fd_, size) == 0) return {};
        if (errno != EINTR) return base::errnoError(errno);
    }
}

base::Error File::Close() {
    std::unique_lock lock(mu_);
    if (fd_ < 0) return base::errFileClosed();
    const int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error.
    if (::close(fd) != 0 && errno != EINTR) return base::errnoError(errno);
    return {};
}

}  // namespace tessaline::filesystem
