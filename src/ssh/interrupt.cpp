#include "ssh/interrupt.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/syserr.hpp"

namespace tessaline::ssh {

base::Result<std::shared_ptr<Interrupt>> Interrupt::New() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::fail(base::sysError("eventfd", errno));
    return std::shared_ptr<Interrupt>(new Interrupt(fd));
}

Interrupt::~Interrupt() { ::close(eventFd_); }

void Interrupt::Wake() {
    const uint64_t one = 1;
    // A full counter (never in practice) still wakes the poll.
    (void)!::write(eventFd_, &one, sizeof one);
}

void Interrupt::Shutdown() {
    {
        std::lock_guard lock(mu_);
        if (shutdown_.exchange(true)) return;
        if (socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
    }
    Wake();
}

void Interrupt::drain() {
    uint64_t count;
    (void)!::read(eventFd_, &count, sizeof count);
}

void Interrupt::attachSocket(int fd) {
    std::lock_guard lock(mu_);
    socketFd_ = fd;
    if (fd >= 0 && shutdown_.load()) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tessaline::ssh
