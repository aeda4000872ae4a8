#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/random.hpp"
#include "base/syserr.hpp"

namespace tessaline::base {

Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    return writeFileAtomic(path, bytes, AtomicWriteOptions{.mode = mode});
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
    static std::mutex serializedWrites;
    std::unique_lock<std::mutex> hold(serializedWrites, std::defer_lock);
    if (options.serialized) hold.lock();

    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string prefix =
        options.tempPrefix.empty() ? "." + target.filename().string() + ".tmp-" : options.tempPrefix;
    const mode_t mode = options.mode;

    std::string tmp;
    int fd = -1;
    // O_EXCL with a 64-bit random number: two writers never share a temporary file.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = (dir / (prefix + std::to_string(randomUint64() % 10'000'000'000ULL))).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return sysError("open " + tmp, errno);
    }
    if (fd < 0) return sysError("open " + tmp, EEXIST);

    (void)::fchmod(fd, mode);

    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError(std::string(op) + " " + tmp, err);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("close " + tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("rename " + tmp + " " + path, err);
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open " + path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(sysError("read " + path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tessaline::base
