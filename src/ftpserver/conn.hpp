// Where the FTP engine's control connections come from: a Listener hands
// out accepted Conns. The services wrap their own admitting listener in
// these; TCPListener serves a plain listening socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::ftpserver {

// An accept failure that does not end serving.
inline constexpr base::ErrorKind kTemporary{"temporary"};

class Conn {
public:
    virtual ~Conn() = default;
    // Read and written only on its own executor (a strand of its own, or
    // an executor that one thread runs).
    virtual boost::asio::ip::tcp::socket& Socket() = 0;
    // Closes the connection; safe from any thread and more than once.
    virtual base::Error Close() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener {
public:
    virtual ~Listener() = default;
    // The next connection. Errors of kind kTemporary may be retried.
    virtual boost::asio::awaitable<base::Result<ConnPtr>> Accept() = 0;
    // Ends the pending and every later Accept; safe from any thread.
    virtual base::Error Close() = 0;
};

// A Conn that owns its socket.
class SocketConn final : public Conn, public std::enable_shared_from_this<SocketConn> {
public:
    explicit SocketConn(boost::asio::ip::tcp::socket socket_) : socket(std::move(socket_)) {}
    boost::asio::ip::tcp::socket& Socket() override { return socket; }
    base::Error Close() override;

private:
    boost::asio::ip::tcp::socket socket;
    std::atomic<bool> closed{false};
};

// Accepts from a listening TCP socket; every connection gets a strand of
// its own on the listener's executor.
class TCPListener final : public Listener, public std::enable_shared_from_this<TCPListener> {
public:
    // Binds host:port ("::" or "0.0.0.0" for every interface; port 0 lets
    // the system choose).
    static base::Result<std::shared_ptr<TCPListener>> Listen(const boost::asio::any_io_executor& ex,
                                                             std::string_view host, int port);

    boost::asio::awaitable<base::Result<ConnPtr>> Accept() override;
    base::Error Close() override;
    // The bound port (the one the system chose for port 0).
    int Port() const { return port; }

private:
    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                        boost::asio::strand<boost::asio::any_io_executor>>;
    TCPListener(const boost::asio::any_io_executor& ex, Acceptor acceptor);
    boost::asio::awaitable<base::Result<ConnPtr>> acceptOnStrand(std::shared_ptr<TCPListener> self);

    const boost::asio::any_io_executor ex;
    Acceptor acceptor;  // touched only on its strand
    std::string addr;
    int port = 0;
    std::atomic<bool> closed{false};
};

}  // namespace tessaline::ftpserver
