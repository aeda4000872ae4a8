#include "ftpserver/datastream.hpp"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/netaddr.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A direct read returns once this much has arrived (or the end, or a pause
// of the client): waking the reader for every packet costs the sending
// client more than the reader, and on loopback the client sets the pace.
constexpr int kDirectReadLowWater = 256 << 10;
// How long a direct read waits before it hands over what a slow client has
// sent so far; the idle limit is counted in these steps.
constexpr std::chrono::milliseconds kDirectReadStep{200};

timeval toTimeval(std::chrono::nanoseconds d) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

base::Error networkError(const char* op, const std::string& local, const std::string& remote,
                         const boost::system::error_code& ec, bool timedOut) {
    const std::string prefix = base::format("%s tcp %s->%s", op, local, remote);
    if (timedOut) return base::errorf("%s: %w", prefix, base::Error("i/o timeout", base::kTimeout));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return base::errorf("%s: %w", prefix, base::errClosedConnection());
    if (ec.category() == boost::system::system_category()) return base::sysError(prefix, ec.value());
    return base::Error(prefix + ": " + ec.message());
}

dataStream::dataStream(tcp::socket socket_, DataSettings settings_)
    : deadline(socket_.get_executor()), settings(std::move(settings_)) {
    boost::system::error_code ec;
    if (const auto ep = socket_.local_endpoint(ec); !ec) local = endpointText(ep);
    if (const auto ep = socket_.remote_endpoint(ec); !ec) remote = endpointText(ep);
    plainSocket.emplace(std::move(socket_));
}

dataStream::~dataStream() {
    if (directFd >= 0) ::close(directFd);
}

std::shared_ptr<dataStream> dataStream::plain(tcp::socket socket, DataSettings settings) {
    return std::make_shared<dataStream>(std::move(socket), std::move(settings));
}

asio::awaitable<base::Result<std::shared_ptr<dataStream>>> dataStream::handshake(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tlsContext, DataSettings settings) {
    auto stream = std::make_shared<dataStream>(std::move(socket), std::move(settings));
    stream->tlsContext = std::move(tlsContext);
    stream->tls = std::make_unique<TLSStream>(std::move(*stream->plainSocket), *stream->tlsContext);
    stream->plainSocket.reset();
    // No session tickets here: clients resume with the control connection's,
    // and a ticket arriving after an uploading client has closed makes its
    // system reset the connection, dropping the upload's unsent tail.
    SSL_set_num_tickets(stream->tls->native_handle(), 0);
    stream->deadline.Arm(stream->settings.timeouts.TLSHandshake, [stream] {
        boost::system::error_code ignored;
        stream->socket().cancel(ignored);
    });
    const auto [ec] = co_await stream->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    stream->deadline.Disarm();
    if (ec) {
        const base::Error err = stream->ioError("handshake", ec);
        boost::system::error_code ignored;
        stream->socket().close(ignored);
        co_return base::fail(err);
    }
    co_return stream;
}

tcp::socket& dataStream::socket() { return tls ? tls->next_layer() : *plainSocket; }

base::Error dataStream::ioError(const char* op, const boost::system::error_code& ec) const {
    return networkError(op, local, remote, ec, deadline.Expired());
}

base::Error dataStream::closedError(const char* op) const {
    return base::errorf("%s tcp %s->%s: %w", op, local, remote, base::errClosedConnection());
}

asio::awaitable<base::Result<size_t>> dataStream::Read(std::span<char> buffer) {
    if (closed || interrupted) co_return base::fail(closedError("read"));
    auto self = shared_from_this();
    deadline.Arm(settings.timeouts.DataIdle, [self] {
        boost::system::error_code ignored;
        self->socket().cancel(ignored);
    });
    const auto [ec, n] = tls ? co_await tls->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple)
                             : co_await plainSocket->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    deadline.Disarm();
    // Interrupt shuts the socket down, which reads as its end.
    if (interrupted) co_return base::fail(closedError("read"));
    if (n > 0) {
        co_await settings.limiter->Wait(static_cast<int64_t>(n));
        co_return n;
    }
    // The end of the stream; over TLS only after the client's close_notify.
    if (ec == asio::error::eof) co_return 0;
    co_return base::fail(ioError("read", ec));
}

asio::awaitable<base::Error> dataStream::Write(std::span<const char> data) {
    if (closed || interrupted) co_return closedError("write");
    co_await settings.limiter->Wait(static_cast<int64_t>(data.size()));
    auto self = shared_from_this();
    deadline.Arm(settings.timeouts.DataIdle, [self] {
        boost::system::error_code ignored;
        self->socket().cancel(ignored);
    });
    const auto [ec, n] = tls ? co_await asio::async_write(*tls, asio::buffer(data.data(), data.size()), kTuple)
                             : co_await asio::async_write(*plainSocket, asio::buffer(data.data(), data.size()), kTuple);
    deadline.Disarm();
    if (interrupted) co_return closedError("write");
    if (ec) co_return ioError("write", ec);
    co_return base::Error();
}

bool dataStream::TakeDirect() {
    if (tls || closed || interrupted) return false;
    // Direct reads and sends block: one system call per piece, and running
    // out of time reads as would-block. A send waits up to the idle limit, a
    // read one step of it.
    const int fd = plainSocket->native_handle();
    const timeval sendLimit = toTimeval(settings.timeouts.DataIdle);
    const timeval readStep = toTimeval(std::min<std::chrono::nanoseconds>(settings.timeouts.DataIdle, kDirectReadStep));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readStep, sizeof readStep) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kDirectReadLowWater, sizeof kDirectReadLowWater) != 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    boost::system::error_code ec;
    directFd = plainSocket->release(ec);
    if (ec) {
        directFd = -1;
        (void)::fcntl(fd, F_SETFL, flags);
        return false;
    }
    return true;
}

base::Result<size_t> dataStream::SendDirect(const std::function<base::Result<size_t>(int socketFd)>& send) {
    if (interrupted) return base::fail(closedError("write"));
    // Each send would otherwise end in a short segment, which costs the
    // receiving client as much as a full one; corked, only the last is short.
    if (!corked) corked = setCork(true);
    auto sent = send(directFd);
    // Interrupt shuts the socket down, which fails the send.
    if (interrupted) return base::fail(closedError("write"));
    if (!sent) return base::fail(base::errorf("write tcp %s->%s: %w", local, remote, sent.error()));
    // At the end, what is held back goes out before the transfer is reported.
    if (*sent == 0 && corked) corked = !setCork(false);
    if (*sent > 0 && !paceDirect(static_cast<int64_t>(*sent))) return base::fail(closedError("write"));
    return sent;
}

base::Result<size_t> dataStream::ReadDirect(std::span<char> buffer) {
    const auto idleUntil = std::chrono::steady_clock::now() + settings.timeouts.DataIdle;
    for (;;) {
        if (interrupted) return base::fail(closedError("read"));
        const ssize_t n = ::recv(directFd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            if (!paceDirect(n)) return base::fail(closedError("read"));
            return static_cast<size_t>(n);
        }
        // Interrupt shuts the socket down, which reads as its end.
        if (n == 0) {
            if (interrupted) return base::fail(closedError("read"));
            return size_t{0};
        }
        const int err = errno;
        // A step passed without a byte; the idle limit may not have.
        if (err == EINTR || ((err == EAGAIN || err == EWOULDBLOCK) && std::chrono::steady_clock::now() < idleUntil))
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return base::fail(networkError("read", local, remote, {}, true));
        return base::fail(ioError("read", boost::system::error_code(err, boost::system::system_category())));
    }
}

bool dataStream::setCork(bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(directFd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

bool dataStream::paceDirect(int64_t n) {
    const auto delay = settings.limiter->Reserve(n, RateLimiter::Clock::now());
    if (delay <= RateLimiter::Clock::duration::zero()) return true;
    std::unique_lock lock(pacingMu);
    return !paced.wait_for(lock, delay, [this] { return interrupted.load(); });
}

void dataStream::Interrupt() {
    {
        std::lock_guard lock(pacingMu);
        if (interrupted.exchange(true) || closed) return;
    }
    paced.notify_all();
    // Unlike closing, this leaves the descriptor to a reader on another
    // thread and wakes it.
    ::shutdown(directFd >= 0 ? directFd : socket().native_handle(), SHUT_RDWR);
}

void dataStream::Close() {
    if (closed) return;
    closed = true;
    if (directFd >= 0) {
        ::close(directFd);
        directFd = -1;
        return;
    }
    if (!tls) {
        boost::system::error_code ignored;
        plainSocket->close(ignored);
        return;
    }
    // close_notify tells the client that nothing was cut off; the
    // connection goes once the client answers it, or after the handshake
    // limit.
    auto self = shared_from_this();
    asio::co_spawn(
        socket().get_executor(),
        [self]() -> asio::awaitable<void> {
            self->deadline.Arm(self->settings.timeouts.TLSHandshake, [self] {
                boost::system::error_code ignored;
                self->socket().cancel(ignored);
            });
            co_await self->tls->async_shutdown(kTuple);
            self->deadline.Disarm();
            boost::system::error_code ignored;
            self->socket().close(ignored);
        },
        asio::detached);
}

}  // namespace tessaline::ftpserver
