#include "base/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "base/syserr.hpp"

namespace tessaline::base {

Error makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysError("mkdir " + path, ENOTDIR);
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        parent.resize(slash);
        if (Error err = makeDirs(parent, mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // Another process may have created it in the meantime.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysError("mkdir " + path, err);
    }
    return {};
}

Result<AppendFile> openForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open " + path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(sysError("stat " + path, err));
    }
    return AppendFile{fd, st.st_size};
}

WriteOutcome writeAll(int fd, std::string_view bytes, std::string_view name) {
    WriteOutcome out;
    while (out.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + out.written, bytes.size() - out.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = sysError("write " + std::string(name), errno);
            break;
        }
        out.written += static_cast<size_t>(n);
    }
    return out;
}

LineReader::LineReader(int fd, size_t maxLine, std::string name)
    : fd_(fd), maxLine_(maxLine), name_(std::move(name)) {}

bool LineReader::fill() {
    constexpr size_t kChunk = 64 * 1024;
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = sysError("read " + name_, errno);
            buf_.resize(old);
            return false;
        }
        buf_.resize(old + static_cast<size_t>(n));
        if (n == 0) eof_ = true;
        return true;
    }
}

bool LineReader::next(std::string_view& line) {
    if (error_) return false;
    for (;;) {
        const size_t from = start_ + scanned_;
        const size_t lf = buf_.find('\n', from);
        const size_t end = lf == std::string::npos ? buf_.size() : lf;
        if (end - start_ > maxLine_) {
            error_ = Error(format("read %s: line longer than %d bytes", name_, maxLine_));
            return false;
        }
        if (lf != std::string::npos) {
            line = std::string_view(buf_).substr(start_, lf - start_);
            start_ = lf + 1;
            scanned_ = 0;
            return true;
        }
        scanned_ = buf_.size() - start_;
        if (eof_) {
            if (scanned_ == 0) return false;
            line = std::string_view(buf_).substr(start_);
            start_ = buf_.size();
            scanned_ = 0;
            return true;
        }
        if (!fill()) return false;
    }
}

}  // namespace tessaline::base
