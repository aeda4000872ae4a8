// The tracking listener of the FTP and FTPS services: admits control
// connections (address filters, connection limits), keeps every open one,
// turns a successful login into a registered session, and closes everything
// at once when the service stops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/listen.hpp"
#include "security/connlimit.hpp"

namespace tessaline::server {

class trackingListener;

// One admitted control connection. It owns the socket; reads and writes go
// to the socket unchanged, on the connection's own executor.
class trackedConn : public std::enable_shared_from_this<trackedConn> {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;

    // A connection dropped without Close still leaves the listener, ends its
    // session and gives back its limiter slot.
    ~trackedConn();
    trackedConn(const trackedConn&) = delete;
    trackedConn& operator=(const trackedConn&) = delete;

    socket_type& socket() { return socket_; }
    executor_type get_executor() { return socket_.get_executor(); }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    // The client's address as "host:port" (IPv6 hosts in brackets): the key
    // that login and sessionOf take.
    const std::string& RemoteAddr() const { return remoteAddr; }
    // The client's host, without port.
    const std::string& Host() const { return ip; }

    // The first call leaves the listener, ends the session and gives back
    // the limiter slot; every call closes the socket (from any thread). A
    // repeated call fails with "use of closed network connection".
    base::Error Close();
    // Ends the session bound to this connection, if any: unregisters it,
    // lowers the session counts and records "logout".
    void endSession();

private:
    friend class trackingListener;

    trackedConn(socket_type socket, std::weak_ptr<trackingListener> l, std::string protocol,
                std::shared_ptr<security::ConnLimiter> limiter, std::string ip, std::string remoteAddr,
                bool limited);

    // Binds a signed-in user; nothing happens once the connection is closed.
    void startSession(std::string_view name);
    void cleanup();

    socket_type socket_;
    const std::weak_ptr<trackingListener> l;
    const std::string protocol;
    const std::shared_ptr<security::ConnLimiter> limiter;
    const std::string ip;
    const std::string remoteAddr;
    const bool limited;  // a limiter slot is held for this connection
    std::once_flag once;
    std::atomic<bool> socketClosed{false};

    std::mutex mu;  // guards closed, user and sid
    bool closed = false;
    std::string user;
    std::string sid;
};

class trackingListener : public std::enable_shared_from_this<trackingListener> {
public:
    using ConnPtr = std::shared_ptr<trackedConn>;

    // Takes over the listening socket of `listener` (also when it fails).
    // `protocol` is "ftp" or "ftps"; `limiter` may be null. Connections go
    // to the executors of `connExecutors` in turn when there are any, each
    // of which must be run by one thread; otherwise they get strands of
    // their own on `ex`.
    static base::Result<std::shared_ptr<trackingListener>> create(
        const boost::asio::any_io_executor& ex, const base::Listener& listener, std::string protocol,
        std::shared_ptr<security::ConnLimiter> limiter, std::vector<boost::asio::any_io_executor> connExecutors = {});

    // The next admitted connection. Refused clients are closed before
    // anything is written to them and the wait goes on. After CloseAll,
    // fails with "use of closed network connection".
    boost::asio::awaitable<base::Result<ConnPtr>> Accept();

    // After each password check of a control connection (`remoteAddr` as
    // RemoteAddr() gives it; empty when unknown).
    void login(std::string_view remoteAddr, std::string_view user, bool success);
    // The registered session of the connection from `remoteAddr`, or "".
    std::string sessionOf(std::string_view remoteAddr);

    // Closes the listening socket and every tracked connection; nothing is
    // admitted afterwards.
    void CloseAll();
    // Tracked (admitted, not yet closed) connections.
    std::size_t Len();
    // The listening address, host:port.
    const std::string& Addr() const { return addr; }
    // Closes the listening socket only.
    base::Error Close();

private:
    friend class trackedConn;
    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                        boost::asio::strand<boost::asio::any_io_executor>>;

    trackingListener(std::vector<boost::asio::any_io_executor> connExecutors, bool singleThreaded,
                     Acceptor acceptor, std::string addr, std::string protocol,
                     std::shared_ptr<security::ConnLimiter> limiter);

    boost::asio::awaitable<base::Result<ConnPtr>> acceptOnStrand(std::shared_ptr<trackingListener> self);
    base::Error acceptError(const boost::system::error_code& ec) const;
    ConnPtr find(std::string_view remoteAddr);
    void forget(const trackedConn* c);

    struct Entry {
        const trackedConn* conn;
        std::weak_ptr<trackedConn> ref;
    };

    // Where new connections go, in turn; `nextExecutor` is used on the
    // acceptor's strand only.
    const std::vector<boost::asio::any_io_executor> connExecutors;
    const bool singleThreaded;  // each of connExecutors is run by one thread
    size_t nextExecutor = 0;
    // Used only on its own strand: Accept runs there and Close is sent there.
    Acceptor acceptor;
    const std::string addr;
    const std::string protocol;
    const std::shared_ptr<security::ConnLimiter> limiter;
    std::atomic<bool> listenerClosed{false};

    std::mutex mu;  // guards conns, byAddr and closed
    std::unordered_map<const trackedConn*, std::weak_ptr<trackedConn>> conns;
    std::unordered_map<std::string, Entry> byAddr;
    bool closed = false;
};

}  // namespace tessaline::server
