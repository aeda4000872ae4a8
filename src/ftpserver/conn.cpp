#include "ftpserver/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/netaddr.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Error SocketConn::Close() {
    if (closed.exchange(true)) return base::errClosedConnection();
    // Closing on the socket's own strand wakes its pending operations
    // without racing them.
    asio::dispatch(socket.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket.close(ignored);
    });
    return {};
}

TCPListener::TCPListener(const asio::any_io_executor& ex_, Acceptor acceptor_)
    : ex(ex_), acceptor(std::move(acceptor_)) {
    const tcp::endpoint local = acceptor.local_endpoint();
    addr = endpointText(local);
    port = local.port();
}

base::Result<std::shared_ptr<TCPListener>> TCPListener::Listen(const asio::any_io_executor& ex,
                                                               std::string_view host, int port) {
    const std::string where = base::joinHostPort(host, port);
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host.empty() ? "::" : std::string(host), ec);
    if (ec) return base::fail(base::errorf("listen tcp %s: invalid address", where));
    Acceptor acceptor(asio::make_strand(ex));
    const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    if (acceptor.open(ep.protocol(), ec)) return base::fail(base::sysError("listen tcp " + where + ": socket", ec.value()));
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(ep, ec)) return base::fail(base::sysError("listen tcp " + where + ": bind", ec.value()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec))
        return base::fail(base::sysError("listen tcp " + where + ": listen", ec.value()));
    return std::shared_ptr<TCPListener>(new TCPListener(ex, std::move(acceptor)));
}

asio::awaitable<base::Result<ConnPtr>> TCPListener::Accept() {
    co_return co_await asio::co_spawn(acceptor.get_executor(), acceptOnStrand(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<base::Result<ConnPtr>> TCPListener::acceptOnStrand(std::shared_ptr<TCPListener> self) {
    // `self` keeps the listener alive while the accept is pending.
    (void)self;
    if (closed) co_return base::fail(base::errorf("accept tcp %s: %w", addr, base::errClosedConnection()));
    tcp::socket socket(asio::make_strand(ex));
    const auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::make_shared<SocketConn>(std::move(socket));
    if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return base::fail(base::errorf("accept tcp %s: %w", addr, base::errClosedConnection()));
    base::Error err = base::sysError("accept tcp " + addr, ec.value());
    // Running out of descriptors or memory, or a client that went away
    // before it was accepted, passes.
    switch (ec.value()) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            co_return base::fail(base::Error::wrapping(err.message(), err, &kTemporary));
        default:
            co_return base::fail(err);
    }
}

base::Error TCPListener::Close() {
    if (closed.exchange(true)) return base::errClosedConnection();
    asio::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
    });
    return {};
}

}  // namespace tessaline::ftpserver
