#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.hpp"

namespace tessaline::platform {

namespace {

constexpr const char* kLockFile = "instance.lock";

// The process id the holder wrote; 0 when the file holds none (yet).
long holderPid(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 ? pid : 0;
}

}  // namespace

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& dir) {
    const std::string path = dir + "/" + kLockFile;
    base::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return base::fail(base::errorf("cannot open %s: %s", path, std::strerror(errno)));
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return base::fail(base::errorf("cannot lock %s: %s", path, std::strerror(errno)));
        const long pid = holderPid(fd.get());
        if (pid == 0) return base::fail(base::errorf("Tessaline is already running with the data folder %s", dir));
        return base::fail(
            base::errorf("Tessaline is already running with the data folder %s (process %d)", dir, pid));
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return base::fail(base::errorf("cannot write %s: %s", path, std::strerror(errno)));
    return InstanceLock(std::move(fd));
}

}  // namespace tessaline::platform
