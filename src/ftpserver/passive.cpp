#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/datasocket.hpp"
#include "ftpserver/datastream.hpp"
#include "ftpserver/netaddr.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

passiveSocket::passiveSocket(const asio::any_io_executor& ex, tcp::acceptor acceptor_, tcp::endpoint bound,
                             std::string host_, DataSettings settings_)
    : acceptor(std::move(acceptor_)),
      acceptDeadline(ex),
      readySignal(ex, asio::steady_timer::time_point::max()),
      host(std::move(host_)),
      settings(std::move(settings_)) {
    // Only a port the system chose has to be asked for.
    if (bound.port() == 0) bound = acceptor->local_endpoint();
    port = bound.port();
    localText = endpointText(bound);
    acceptWhere = "accept tcp " + localText;
}

base::Result<std::shared_ptr<passiveSocket>> passiveSocket::listen(const asio::any_io_executor& ex,
                                                                   const asio::ip::address& localIP, int port,
                                                                   std::optional<asio::ip::address> clientIP,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   std::string host, DataSettings settings) {
    const tcp::endpoint ep(localIP, static_cast<unsigned short>(port));
    const std::string where = "listen tcp " + endpointText(ep);
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    if (acceptor.open(ep.protocol(), ec)) return base::fail(base::sysError(where + ": socket", ec.value()));
    // Earlier data connections of the port linger in TIME_WAIT for a minute
    // after they close; without this a busy server soon finds every port of
    // its range taken. A port another socket listens on stays refused.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec))
        return base::fail(base::sysError(where + ": setsockopt", ec.value()));
    if (acceptor.bind(ep, ec)) return base::fail(base::sysError(where + ": bind", ec.value()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec))
        return base::fail(base::sysError(where + ": listen", ec.value()));

    std::shared_ptr<passiveSocket> sock(
        new passiveSocket(ex, std::move(acceptor), ep, std::move(host), std::move(settings)));
    // The client has this long to connect, however many strangers try first.
    sock->acceptDeadline.Arm(sock->settings.timeouts.PassiveAccept, [sock] {
        boost::system::error_code ignored;
        if (sock->acceptor) sock->acceptor->close(ignored);
    });
    asio::co_spawn(
        ex,
        [sock, clientIP, tls]() -> asio::awaitable<void> { co_await sock->acceptOne(clientIP, tls); },
        asio::detached);
    return sock;
}

asio::awaitable<void> passiveSocket::acceptOne(std::optional<asio::ip::address> clientIP,
                                               std::shared_ptr<asio::ssl::context> tls) {
    auto self = shared_from_this();
    const std::string& where = acceptWhere;
    for (;;) {
        if (!acceptor || !acceptor->is_open()) {
            err = acceptDeadline.Expired() ? base::errorf("%s: %w", where, base::Error("i/o timeout", base::kTimeout))
                                           : base::errorf("%s: %w", where, base::errClosedConnection());
            break;
        }
        tcp::socket socket(acceptor->get_executor());
        // The address comes with the accept: asking the socket afterwards
        // fails for a client that has already reset the connection, which
        // must then fail its transfer rather than leave it waiting.
        tcp::endpoint peer;
        const auto [ec] = co_await acceptor->async_accept(socket, peer, kTuple);
        if (ec) {
            if (acceptDeadline.Expired())
                err = base::errorf("%s: %w", where, base::Error("i/o timeout", base::kTimeout));
            else if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                err = base::errorf("%s: %w", where, base::errClosedConnection());
            else
                err = base::sysError(where, ec.value());
            break;
        }
        // Only the client of the control connection may use this port.
        if (clientIP && canonicalIP(peer.address()) != *clientIP) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Both addresses are known already; errors show them.
        const Endpoints ends{localText, endpointText(peer)};
        std::shared_ptr<dataStream> stream;
        if (tls) {
            auto shaken = co_await dataStream::handshake(std::move(socket), tls, settings, ends);
            if (!shaken) continue;
            stream = std::move(*shaken);
        } else {
            stream = dataStream::plain(std::move(socket), settings, ends);
        }
        if (closed) {
            err = base::errorf("%s: %w", where, base::errClosedConnection());
            stream->Close();
            break;
        }
        conn = std::move(stream);
        err = base::Error();
        break;
    }
    // One data connection per passive socket: the port closes now.
    acceptDeadline.Disarm();
    if (acceptor) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        acceptor.reset();
    }
    finished = true;
    readySignal.cancel();
}

asio::awaitable<base::Error> passiveSocket::ready() {
    auto self = shared_from_this();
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
    if (acceptor) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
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
