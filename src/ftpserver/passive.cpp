#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/datasocket.hpp"
#include "ftpserver/datastream.hpp"
#include "ftpserver/netaddr.hpp"
#include "net/tuple_token.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::kTuple;

passiveSocket::passiveSocket(const asio::any_io_executor& ex, int listenFd_, tcp::endpoint bound,
                             std::optional<asio::ip::address> clientIP_, std::shared_ptr<asio::ssl::context> tls_,
                             std::string host_, DataSettings settings_)
    : listenFd(listenFd_),
      protocol(bound.protocol()),
      acceptor(ex),
      acceptDeadline(ex),
      readySignal(ex, asio::steady_timer::time_point::max()),
      clientIP(std::move(clientIP_)),
      tls(std::move(tls_)),
      host(std::move(host_)),
      settings(std::move(settings_)) {
    port = bound.port();
    localText = endpointText(bound);
    acceptWhere = "accept tcp " + localText;
}

passiveSocket::~passiveSocket() { closeListener(); }

base::Result<std::shared_ptr<passiveSocket>> passiveSocket::listen(const asio::any_io_executor& ex,
                                                                   const asio::ip::address& localIP, int port,
                                                                   std::optional<asio::ip::address> clientIP,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   std::string host, DataSettings settings) {
    tcp::endpoint ep(localIP, static_cast<unsigned short>(port));
    const std::string where = "listen tcp " + endpointText(ep);
    // Not the executor's until an accept has to wait: a client connecting
    // before its transfer command then wakes no thread.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return base::fail(base::sysError(where + ": socket", errno));
    auto fail = [&](const char* step) {
        const int e = errno;
        ::close(fd);
        return base::fail(base::sysError(where + ": " + step, e));
    };
    // Earlier data connections of the port linger in TIME_WAIT for a minute
    // after they close; without this a busy server soon finds every port of
    // its range taken. A port another socket listens on stays refused.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("bind");
    if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
    // Only a port the system chose has to be asked for.
    if (port == 0) {
        socklen_t len = static_cast<socklen_t>(ep.capacity());
        if (::getsockname(fd, ep.data(), &len) != 0) return fail("getsockname");
        ep.resize(len);
    }

    std::shared_ptr<passiveSocket> sock(
        new passiveSocket(ex, fd, ep, std::move(clientIP), std::move(tls), std::move(host), std::move(settings)));
    // The client has this long to connect, however many strangers try
    // first. A connection it made in time is taken then if no transfer has
    // asked for it yet.
    sock->acceptDeadline.Arm(sock->settings.timeouts.PassiveAccept, [sock] {
        if (sock->acceptStarted) {
            sock->closeListener();
        } else {
            sock->startAccepting();
        }
    });
    // A TLS client may start its handshake as soon as it has connected,
    // before its transfer command.
    if (sock->tls) sock->startAccepting();
    return sock;
}

bool passiveSocket::listening() const { return listenFd >= 0 || acceptor.is_open(); }

void passiveSocket::closeListener() {
    if (listenFd >= 0) ::close(std::exchange(listenFd, -1));
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

void passiveSocket::startAccepting() {
    if (acceptStarted) return;
    acceptStarted = true;
    // A plain connection that is already there is taken at once.
    if (!tls) {
        auto socket = acceptNow();
        if (!socket || *socket) {
            if (socket) conn = dataStream::plain(std::move(**socket), settings, {localText, endpointText(peer)});
            finish(socket ? base::Error() : socket.error());
            return;
        }
    }
    asio::co_spawn(
        readySignal.get_executor(), [self = shared_from_this()] { return self->acceptOne(); }, asio::detached);
}

base::Error passiveSocket::timedOut() const {
    return base::errorf("%s: %w", acceptWhere, base::Error("i/o timeout", base::kTimeout));
}

base::Error passiveSocket::closedNow() const {
    return base::errorf("%s: %w", acceptWhere, base::errClosedConnection());
}

base::Result<std::optional<tcp::socket>> passiveSocket::acceptNow() {
    for (;;) {
        if (!listening()) return base::fail(acceptDeadline.Expired() ? timedOut() : closedNow());
        // The address comes with the accept: asking the socket afterwards
        // fails for a client that has already reset the connection, which
        // must then fail its transfer rather than leave it waiting.
        socklen_t len = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(listenFd >= 0 ? listenFd : acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<tcp::socket>();
            return base::fail(base::sysError(acceptWhere, e));
        }
        peer.resize(len);
        tcp::socket socket(readySignal.get_executor());
        boost::system::error_code ec;
        if (socket.assign(peer.protocol(), fd, ec)) {
            ::close(fd);
            return base::fail(base::sysError(acceptWhere, ec.value()));
        }
        // Only the client of the control connection may use this port.
        if (clientIP && canonicalIP(peer.address()) != *clientIP) {
            socket.close(ec);
            continue;
        }
        return std::optional<tcp::socket>(std::move(socket));
    }
}

asio::awaitable<void> passiveSocket::acceptOne() {
    auto self = shared_from_this();
    base::Error failure;
    for (;;) {
        auto socket = acceptNow();
        if (!socket) {
            failure = socket.error();
            break;
        }
        if (!*socket) {
            // Once the limit has passed, only a connection already there
            // is taken.
            if (acceptDeadline.Expired()) {
                failure = timedOut();
                break;
            }
            // Only now does the executor watch the port.
            boost::system::error_code ec;
            if (listenFd >= 0) {
                if (acceptor.assign(protocol, listenFd, ec)) {
                    failure = base::sysError(acceptWhere, ec.value());
                    break;
                }
                listenFd = -1;
            }
            std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
            if (!ec) continue;
            if (acceptDeadline.Expired())
                failure = timedOut();
            else if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                failure = closedNow();
            else
                failure = base::sysError(acceptWhere, ec.value());
            break;
        }
        // Both addresses are known already; errors show them.
        const Endpoints ends{localText, endpointText(peer)};
        std::shared_ptr<dataStream> stream;
        if (tls) {
            auto shaken = co_await dataStream::handshake(std::move(**socket), tls, settings, ends);
            if (!shaken) continue;
            stream = std::move(*shaken);
        } else {
            stream = dataStream::plain(std::move(**socket), settings, ends);
        }
        if (closed) {
            failure = closedNow();
            stream->Close();
            break;
        }
        conn = std::move(stream);
        break;
    }
    finish(std::move(failure));
}

void passiveSocket::finish(base::Error failure) {
    err = std::move(failure);
    // One data connection per passive socket: the port closes now.
    acceptDeadline.Disarm();
    closeListener();
    finished = true;
    readySignal.cancel();
}

void passiveSocket::Prepare() { startAccepting(); }

asio::awaitable<base::Error> passiveSocket::ready() {
    auto self = shared_from_this();
    startAccepting();
    if (!finished) co_await readySignal.async_wait(kTuple);
    if (err) co_return err;
    if (!conn) co_return base::errClosedConnection();
    co_return base::Error();
}

asio::awaitable<base::Error> passiveSocket::Write(std::span<const char> data) {
    if (base::Error e = co_await ready()) co_return e;
    co_return co_await conn->Write(data);
}

asio::awaitable<base::Result<std::shared_ptr<dataStream>>> TakeDirect(DataSocket& data, Direction direction) {
    auto established = co_await data.Established();
    if (!established) co_return base::fail(established.error());
    if (base::Error err = (*established)->TakeDirect(direction)) co_return base::fail(err);
    co_return std::move(*established);
}

asio::awaitable<base::Result<std::shared_ptr<dataStream>>> passiveSocket::Established() {
    if (base::Error e = co_await ready()) co_return base::fail(e);
    co_return conn;
}

void passiveSocket::stopAccepting() {
    closed = true;
    // Its action holds this socket, which an accept never started would
    // otherwise keep until the limit passes.
    acceptDeadline.Disarm();
    closeListener();
}

void passiveSocket::Interrupt() {
    stopAccepting();
    if (conn) conn->Interrupt();
}

void passiveSocket::Close() {
    stopAccepting();
    if (conn) {
        conn->Close();
        conn.reset();
    }
}

asio::awaitable<base::Result<std::shared_ptr<activeSocket>>> activeSocket::connect(const asio::any_io_executor& ex,
                                                                                   std::string host, int port,
                                                                                   DataSettings settings) {
    const auto ip = parseIP(host);
    const std::string where = "dial tcp " + base::joinHostPort(host, port);
    if (!ip) co_return base::fail(base::errorf("%s: invalid address", where));
    tcp::socket socket(ex);
    Deadline limit(ex);
    // The action runs only while this coroutine waits for the connect.
    limit.Arm(settings.timeouts.ActiveConnect, [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    const auto [ec] = co_await socket.async_connect(tcp::endpoint(*ip, static_cast<unsigned short>(port)), kTuple);
    const bool timedOut = limit.Expired();
    limit.Disarm();
    if (ec) {
        if (timedOut) co_return base::fail(base::errorf("%s: %w", where, base::Error("i/o timeout", base::kTimeout)));
        if (ec.category() == boost::system::system_category()) co_return base::fail(base::sysError(where, ec.value()));
        co_return base::fail(base::Error(where + ": " + ec.message()));
    }
    auto stream = dataStream::plain(std::move(socket), std::move(settings));
    co_return std::shared_ptr<activeSocket>(new activeSocket(std::move(stream), std::move(host), port));
}

asio::awaitable<base::Error> activeSocket::Write(std::span<const char> data) { co_return co_await conn->Write(data); }

asio::awaitable<base::Result<std::shared_ptr<dataStream>>> activeSocket::Established() { co_return conn; }

void activeSocket::Interrupt() { conn->Interrupt(); }

void activeSocket::Close() { conn->Close(); }

}  // namespace tessaline::ftpserver
