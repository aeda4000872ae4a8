#include "ftpserver/datastream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/netaddr.hpp"
#include "net/tuple_token.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::kTuple;

// A direct read returns once this much has arrived (or the end, or a pause
// of the client): waking the reader for every packet costs the sending
// client more than the reader, and on loopback the client sets the pace.
// Waiting for much more lets the client's data wait in its own socket,
// and curl stored a GiB about 5% slower with four times this.
constexpr int kDirectReadLowWater = 64 << 10;
// How long a direct read waits before it hands over what a slow client has
// sent so far; the idle limit is counted in these steps.
constexpr std::chrono::milliseconds kDirectReadStep{200};
// The TLS layer reads ahead this much in one call, so that an upload's
// records arrive many at a time rather than one system call each.
constexpr size_t kTLSReadAhead = 256 << 10;
// A download keeps at most about this much unsent in its socket. A longer
// queue gains the client nothing, and on loopback the system sends what
// waits there from the client's own calls as it reads, so the client ends
// up doing the server's sending: curl fetched a GiB about a quarter faster
// with this limit. Bytes in flight are not bounded by it.
constexpr int kDownloadUnsentLimit = 64 << 10;

namespace {

timeval toTimeval(std::chrono::nanoseconds d) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// The TLS layer's view of the socket: recv and send without SIGPIPE,
// blocking only when the stream allows it. What it reads is acknowledged at
// once: a client's system holds a short record back (Nagle) until what it
// sent before is acknowledged, and with nothing to send after the client's
// last handshake message or its data, a delayed acknowledgement would put
// off its first data, or its close_notify, by some 40 ms per transfer.
tlsTransport& transportOf(BIO* b) { return *static_cast<tlsTransport*>(BIO_get_data(b)); }

int transportFlags(const tlsTransport& t) { return MSG_NOSIGNAL | (t.mayBlock ? 0 : MSG_DONTWAIT); }

int transportRead(BIO* b, char* buf, int len) {
    tlsTransport& t = transportOf(b);
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(t.fd, buf, static_cast<size_t>(len), transportFlags(t));
    if (n == 0) t.ended = true;
    if (n > 0) {
        const int on = 1;
        (void)::setsockopt(t.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

int transportWrite(BIO* b, const char* buf, int len) {
    tlsTransport& t = transportOf(b);
    BIO_clear_retry_flags(b);
    if (t.gathering) {
        t.gathered.append(buf, static_cast<size_t>(len));
        return len;
    }
    const ssize_t n = ::send(t.fd, buf, static_cast<size_t>(len), transportFlags(t));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

long transportCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return transportOf(b).ended ? 1 : 0;
    default:
        return 0;
    }
}

int transportCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* transportMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ftp data socket");
        BIO_meth_set_read(made, transportRead);
        BIO_meth_set_write(made, transportWrite);
        BIO_meth_set_ctrl(made, transportCtrl);
        BIO_meth_set_create(made, transportCreate);
        return made;
    }();
    return method;
}

// The error of a failed system call.
boost::system::error_code errnoCode(int err) { return {err, boost::system::system_category()}; }

}  // namespace

base::Error networkError(const char* op, const std::string& local, const std::string& remote,
                         const boost::system::error_code& ec, bool timedOut) {
    const std::string prefix = base::format("%s tcp %s->%s", op, local, remote);
    if (timedOut) return base::errorf("%s: %w", prefix, base::Error("i/o timeout", base::kTimeout));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return base::errorf("%s: %w", prefix, base::errClosedConnection());
    if (ec.category() == boost::system::system_category()) return base::sysError(prefix, ec.value());
    return base::Error(prefix + ": " + ec.message());
}

void dataStream::SSLFree::operator()(ssl_st* s) const { SSL_free(s); }

dataStream::dataStream(tcp::socket socket_, DataSettings settings_, Endpoints ends)
    : socket(std::move(socket_)),
      deadline(socket.get_executor()),
      settings(std::move(settings_)),
      local(std::move(ends.local)),
      remote(std::move(ends.remote)) {
    boost::system::error_code ec;
    if (local.empty())
        if (const auto ep = socket.local_endpoint(ec); !ec) local = endpointText(ep);
    if (remote.empty())
        if (const auto ep = socket.remote_endpoint(ec); !ec) remote = endpointText(ep);
    // The last short segment of a transfer, and a TLS close_notify after
    // it, must not wait for the client to acknowledge what went before.
    socket.set_option(tcp::no_delay(true), ec);
    // Plain writes go out at once where the socket takes them (Write).
    socket.non_blocking(true, ec);
    transport.fd = socket.native_handle();
}

dataStream::~dataStream() {
    if (takenFd >= 0) ::close(takenFd);
}

std::shared_ptr<dataStream> dataStream::plain(tcp::socket socket, DataSettings settings, Endpoints ends) {
    return std::make_shared<dataStream>(std::move(socket), std::move(settings), std::move(ends));
}

asio::awaitable<base::Result<std::shared_ptr<dataStream>>> dataStream::handshake(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> tlsContext, DataSettings settings, Endpoints ends) {
    auto stream = std::make_shared<dataStream>(std::move(socket), std::move(settings), std::move(ends));
    stream->tlsContext = std::move(tlsContext);
    SSL* s = SSL_new(stream->tlsContext->native_handle());
    BIO* bio = s ? BIO_new(transportMethod()) : nullptr;
    if (bio == nullptr) {
        SSL_free(s);
        boost::system::error_code ignored;
        stream->socket.close(ignored);
        co_return base::fail(stream->ioError("handshake", errnoCode(ENOMEM)));
    }
    BIO_set_data(bio, &stream->transport);
    SSL_set_bio(s, bio, bio);
    stream->ssl.reset(s);
    // No session tickets here: clients resume with the control connection's,
    // and a ticket arriving after an uploading client has closed makes its
    // system reset the connection, dropping the upload's unsent tail.
    SSL_set_num_tickets(s, 0);
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(s, 1);
    SSL_set_default_read_buffer_len(s, kTLSReadAhead);
    SSL_set_accept_state(s);
    stream->deadline.Arm(stream->settings.timeouts.TLSHandshake, [stream] {
        boost::system::error_code ignored;
        stream->socket.cancel(ignored);
    });
    const TLSOutcome out = co_await stream->tlsAsync([s](size_t*) { return SSL_do_handshake(s); });
    stream->deadline.Disarm();
    if (out.ec) {
        const base::Error err = stream->ioError("handshake", out.ec);
        boost::system::error_code ignored;
        stream->socket.close(ignored);
        co_return base::fail(err);
    }
    co_return stream;
}

dataStream::TLSOutcome dataStream::tlsStep(const std::function<int(size_t*)>& call) {
    ERR_clear_error();
    TLSOutcome out;
    const int ret = call(&out.n);
    if (ret > 0) return out;
    const int sysErr = errno;
    switch (SSL_get_error(ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        out.wouldBlock = true;
        return out;
    case SSL_ERROR_ZERO_RETURN:
        out.ec = asio::error::eof;
        return out;
    case SSL_ERROR_SYSCALL:
        tlsBroken = true;
        // Without an errno the client closed without close_notify.
        out.ec = sysErr != 0 && !transport.ended ? errnoCode(sysErr)
                                                 : boost::system::error_code(asio::ssl::error::stream_truncated);
        return out;
    default: {
        tlsBroken = true;
        const unsigned long err = ERR_get_error();
        if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            out.ec = asio::ssl::error::stream_truncated;
        else
            out.ec = boost::system::error_code(static_cast<int>(err), asio::error::get_ssl_category());
        return out;
    }
    }
}

asio::awaitable<dataStream::TLSOutcome> dataStream::tlsAsync(const std::function<int(size_t*)>& call) {
    for (;;) {
        TLSOutcome out = tlsStep(call);
        if (!out.wouldBlock) co_return out;
        const auto waitFor = SSL_want_read(ssl.get()) ? tcp::socket::wait_read : tcp::socket::wait_write;
        const auto [ec] = co_await socket.async_wait(waitFor, kTuple);
        if (ec) co_return TLSOutcome{0, false, ec};
    }
}

base::Error dataStream::ioError(const char* op, const boost::system::error_code& ec) const {
    return networkError(op, local, remote, ec, deadline.Expired());
}

base::Error dataStream::closedError(const char* op) const {
    return base::errorf("%s tcp %s->%s: %w", op, local, remote, base::errClosedConnection());
}

asio::awaitable<base::Error> dataStream::Write(std::span<const char> data) {
    if (closed || interrupted) co_return closedError("write");
    co_await settings.limiter->Wait(static_cast<int64_t>(data.size()));
    auto self = shared_from_this();
    deadline.Arm(settings.timeouts.DataIdle, [self] {
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
    });
    boost::system::error_code ec;
    if (ssl) {
        while (!data.empty()) {
            const TLSOutcome out = co_await tlsAsync([&](size_t* n) {
                return SSL_write_ex(ssl.get(), data.data(), data.size(), n);
            });
            if (out.ec) {
                ec = out.ec;
                break;
            }
            data = data.subspan(out.n);
        }
    } else {
        // What the socket takes at once needs no round through the executor.
        const size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
        if (!ec) data = data.subspan(n);
        if (ec == asio::error::would_block) ec.clear();
        if (!ec && !data.empty())
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), kTuple);
    }
    deadline.Disarm();
    if (interrupted) co_return closedError("write");
    if (ec) co_return ioError("write", ec);
    co_return base::Error();
}

base::Error dataStream::TakeDirect(Direction direction) {
    const char* op = direction == Direction::Read ? "read" : "write";
    if (closed || interrupted) return closedError(op);
    if (takenFd >= 0) return base::Error();
    // Direct calls block: running out of time reads as would-block. A send
    // waits up to the idle limit, a read one step of it. A plain transfer
    // goes one way only; TLS reads and writes both ways.
    const int fd = socket.native_handle();
    const bool reads = ssl || direction == Direction::Read;
    const bool writes = ssl || direction == Direction::Write;
    const timeval sendLimit = toTimeval(settings.timeouts.DataIdle);
    const timeval readStep = toTimeval(std::min<std::chrono::nanoseconds>(settings.timeouts.DataIdle, kDirectReadStep));
    // Not over TLS: a TLS client ends with close_notify and may keep the
    // connection open until it has the server's, so a read waiting for more
    // would wait a step.
    const bool lowWater = !ssl && reads;
    if ((lowWater && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kDirectReadLowWater, sizeof kDirectReadLowWater) != 0) ||
        (writes && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) ||
        (reads && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readStep, sizeof readStep) != 0) ||
        (direction == Direction::Write &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kDownloadUnsentLimit, sizeof kDownloadUnsentLimit) != 0))
        return base::sysError(base::format("setsockopt tcp %s->%s", local, remote), errno);
    // Released, the socket is no longer watched by the executor, whose
    // threads would otherwise wake for every packet of the transfer.
    int blocking = 0;
    if (::ioctl(fd, FIONBIO, &blocking) != 0)
        return base::sysError(base::format("ioctl tcp %s->%s", local, remote), errno);
    boost::system::error_code ec;
    takenFd = socket.release(ec);
    if (ec) {
        takenFd = -1;
        int nonBlocking = 1;
        (void)::ioctl(fd, FIONBIO, &nonBlocking);
        return ioError(op, ec);
    }
    transport.mayBlock = true;
    return base::Error();
}

bool dataStream::returnToExecutor() {
    if (takenFd < 0) return true;
    const int fd = std::exchange(takenFd, -1);
    transport.mayBlock = false;
    int domain = AF_INET;
    socklen_t len = sizeof domain;
    int nonBlocking = 1;
    boost::system::error_code ec;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || ::ioctl(fd, FIONBIO, &nonBlocking) != 0 ||
        socket.assign(domain == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec)) {
        ::close(fd);
        return false;
    }
    return true;
}

base::Error dataStream::WriteDirect(std::span<const char> data) {
    if (interrupted) return closedError("write");
    if (!ssl) {
        if (base::Error err = sendAllDirect(std::string_view(data.data(), data.size()))) return err;
        if (!paceDirect(static_cast<int64_t>(data.size()))) return closedError("write");
        return base::Error();
    }
    // The records of all of `data` are made first, then sent at once.
    transport.gathered.clear();
    transport.gathering = true;
    TLSOutcome out;
    for (size_t done = 0; done < data.size() && !out.ec; done += out.n) {
        out = tlsStep([&](size_t* written) {
            return SSL_write_ex(ssl.get(), data.data() + done, data.size() - done, written);
        });
    }
    transport.gathering = false;
    if (out.ec) return networkError("write", local, remote, out.ec, false);
    if (base::Error err = sendAllDirect(transport.gathered)) {
        // Records the client never got break the stream.
        tlsBroken = true;
        return err;
    }
    if (!paceDirect(static_cast<int64_t>(data.size()))) return closedError("write");
    return base::Error();
}

base::Error dataStream::sendAllDirect(std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(takenFd, data.data(), data.size(), MSG_NOSIGNAL);
        // Interrupt shuts the socket down, which fails the send.
        if (interrupted) return closedError("write");
        if (sent < 0 && errno == EINTR) continue;
        // The send waited the whole idle limit.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return networkError("write", local, remote, {}, true);
        if (sent < 0)
            return networkError("write", local, remote, errnoCode(errno), false);
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return base::Error();
}

base::Result<size_t> dataStream::ReadDirect(std::span<char> buffer) {
    const auto idleUntil = std::chrono::steady_clock::now() + settings.timeouts.DataIdle;
    size_t got = 0;
    for (;;) {
        if (interrupted) return base::fail(closedError("read"));
        boost::system::error_code ec;
        bool stepPassed = false;
        if (ssl) {
            // Records already read ahead are handed over with the first,
            // without waiting for more.
            transport.mayBlock = got == 0;
            const TLSOutcome out = tlsStep([&](size_t* n) {
                return SSL_read_ex(ssl.get(), buffer.data() + got, buffer.size() - got, n);
            });
            transport.mayBlock = true;
            got += out.n;
            stepPassed = out.wouldBlock;
            // The end of the stream only after the client's close_notify;
            // what came before it is handed over first.
            const bool ended = out.ec == asio::error::eof;
            if (!ended) ec = out.ec;
            if (ended && got == 0) {
                if (interrupted) return base::fail(closedError("read"));
                return size_t{0};
            }
            if (!ended && !ec && !stepPassed && got < buffer.size()) continue;
        } else {
            const ssize_t n = ::recv(takenFd, buffer.data(), buffer.size(), 0);
            if (n > 0) got = static_cast<size_t>(n);
            // Interrupt shuts the socket down, which reads as its end.
            if (n == 0) {
                if (interrupted) return base::fail(closedError("read"));
                return size_t{0};
            }
            if (n < 0 && errno != EINTR) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    stepPassed = true;
                else
                    ec = errnoCode(errno);
            }
        }
        if (interrupted) return base::fail(closedError("read"));
        if (ec) return base::fail(networkError("read", local, remote, ec, false));
        if (got > 0) {
            if (!paceDirect(static_cast<int64_t>(got))) return base::fail(closedError("read"));
            return got;
        }
        // A step passed without a byte; the idle limit may not have.
        if (stepPassed && std::chrono::steady_clock::now() >= idleUntil)
            return base::fail(networkError("read", local, remote, {}, true));
    }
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
    ::shutdown(takenFd >= 0 ? takenFd : socket.native_handle(), SHUT_RDWR);
}

void dataStream::Close() {
    if (closed) return;
    closed = true;
    if (!ssl || tlsBroken || interrupted) {
        if (takenFd >= 0) ::close(std::exchange(takenFd, -1));
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (!returnToExecutor()) return;
    // close_notify tells the client that nothing was cut off; the
    // connection goes once the client answers it, or after the handshake
    // limit.
    auto self = shared_from_this();
    asio::co_spawn(
        socket.get_executor(),
        [self]() -> asio::awaitable<void> {
            self->deadline.Arm(self->settings.timeouts.TLSHandshake, [self] {
                boost::system::error_code ignored;
                self->socket.cancel(ignored);
            });
            SSL* s = self->ssl.get();
            // The first call sends close_notify, the next ones wait for the
            // client's.
            (void)co_await self->tlsAsync([s](size_t*) {
                const int sent = SSL_shutdown(s);
                return sent != 0 ? sent : SSL_shutdown(s);
            });
            self->deadline.Disarm();
            boost::system::error_code ignored;
            self->socket.close(ignored);
        },
        asio::detached);
}

}  // namespace tessaline::ftpserver
