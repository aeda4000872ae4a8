#include "sftp/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/syserr.hpp"

namespace tessaline::sftp {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

class EventFd {
public:
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void drain() const {
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

base::Error setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::sysError("sftp: fcntl", errno);
    return {};
}

// Writes what the descriptor takes now; -1 with errno on failure.
ssize_t writeSome(int fd, const char* data, size_t len) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, len);
    return n;
}

}  // namespace

base::Error ServeStream(int inFd, int outFd, std::shared_ptr<RequestHandler> handler,
                        std::shared_ptr<WorkerPool> pool, ServerOptions options) {
    EventFd wake;
    if (wake.fd() < 0) return base::sysError("sftp: eventfd", errno);
    if (auto err = setNonBlocking(inFd)) return err;
    if (auto err = setNonBlocking(outFd)) return err;

    Server server(std::move(handler), std::move(pool), [&wake] { wake.signal(); }, std::move(options));
    std::vector<char> input(kReadChunk);
    size_t inStart = 0;  // input[inStart, inEnd) is read but not taken by the engine
    size_t inEnd = 0;
    std::string packet;  // the reply being written
    size_t packetSent = 0;
    bool inputOpen = true;
    bool outputOpen = true;
    base::Error readErr;

    auto feed = [&] {
        inStart += server.Feed(std::span<const char>(input.data() + inStart, inEnd - inStart));
    };
    auto endInput = [&] {
        if (!inputOpen) return;
        inputOpen = false;
        server.EndInput();
    };

    for (;;) {
        // Write replies until there are none or the descriptor is full;
        // each one taken makes room in the engine for input it refused.
        bool blocked = false;
        while (!blocked) {
            if (packetSent == packet.size()) {
                if (!server.PopOutput(packet)) break;
                packetSent = 0;
                if (inStart < inEnd) feed();
                if (!outputOpen) packetSent = packet.size();
                continue;
            }
            ssize_t n = writeSome(outFd, packet.data() + packetSent, packet.size() - packetSent);
            if (n > 0) {
                packetSent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
            } else {
                // The peer is gone: nothing more can be answered.
                outputOpen = false;
                packetSent = packet.size();
                endInput();
            }
        }
        if (server.Done() && packetSent == packet.size()) break;

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wake.fd(), POLLIN, 0};
        int inIndex = -1;
        int outIndex = -1;
        // Read more only when the engine took everything read so far.
        if (inputOpen && inStart == inEnd) {
            inIndex = static_cast<int>(count);
            fds[count++] = {inFd, POLLIN, 0};
        }
        if (blocked) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outFd, POLLOUT, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            readErr = base::sysError("sftp: poll", errno);
            outputOpen = false;
            packetSent = packet.size();
            endInput();
            continue;
        }
        if (fds[0].revents & POLLIN) wake.drain();
        if (outIndex >= 0 && (fds[outIndex].revents & (POLLERR | POLLHUP))) {
            outputOpen = false;
            packetSent = packet.size();
            endInput();
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            ssize_t n = ::read(inFd, input.data(), input.size());
            if (n > 0) {
                inStart = 0;
                inEnd = static_cast<size_t>(n);
                feed();
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (n < 0) readErr = base::sysError("sftp: read", errno);
                endInput();
            }
        }
    }
    if (auto err = server.Err()) return err;
    return readErr;
}

}  // namespace tessaline::sftp
