// Data connections: passive (the client connects to a port the session
// listens on) and active (the session connects back to the client), plain or
// TLS, each read and write bounded by the idle limit and counted by the
// server's rate limiter. Everything here runs on the owning session's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "ftpserver/deadline.hpp"
#include "ftpserver/options.hpp"
#include "ftpserver/ratelimit.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tessaline::ftpserver {

class dataStream;

class DataSocket {
public:
    virtual ~DataSocket() = default;
    // All of `data`, on the executor. A passive socket first waits for the
    // client's connection.
    virtual boost::asio::awaitable<base::Error> Write(std::span<const char> data) = 0;
    // The established connection (a passive socket first waits for the
    // client's), for a thread that reads it directly.
    virtual boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> Established() = 0;
    // A transfer is about to use the connection: a passive socket takes the
    // client's plain connection at once if it is already there, or starts
    // waiting for it.
    virtual void Prepare() {}
    // Ends the transfer in progress: a pending accept ends, and reads and
    // writes fail as closed. Close still follows.
    virtual void Interrupt() = 0;
    // Closes the connection (a TLS one after sending close_notify).
    virtual void Close() = 0;
    // The address announced or connected to.
    virtual const std::string& Host() const = 0;
    virtual int Port() const = 0;
};

// Which way a transfer moves the bytes.
enum class Direction { Read, Write };

// The established connection taken for a blocking thread's direct use
// (dataStream::TakeDirect).
boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> TakeDirect(DataSocket& data, Direction direction);

// What a data connection takes from its server.
struct DataSettings {
    std::shared_ptr<RateLimiter> limiter;
    Timeouts timeouts;
};

class passiveSocket final : public DataSocket, public std::enable_shared_from_this<passiveSocket> {
public:
    // Listens on localIP:port (0: any port) for the one connection; only
    // `clientIP` may connect when it is given, and the connection is TLS
    // when `tls` is given. A TLS connection is accepted as it comes, a
    // plain one once a transfer asks for it (so that its arrival wakes no
    // thread) or when the time for connecting has passed. Listening errors
    // carry the address-in-use kind when the port is taken.
    static base::Result<std::shared_ptr<passiveSocket>> listen(
        const boost::asio::any_io_executor& ex, const boost::asio::ip::address& localIP, int port,
        std::optional<boost::asio::ip::address> clientIP, std::shared_ptr<boost::asio::ssl::context> tls,
        std::string host, DataSettings settings);

    ~passiveSocket() override;
    passiveSocket(const passiveSocket&) = delete;
    passiveSocket& operator=(const passiveSocket&) = delete;

    boost::asio::awaitable<base::Error> Write(std::span<const char> data) override;
    boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> Established() override;
    void Prepare() override;
    void Interrupt() override;
    void Close() override;
    const std::string& Host() const override { return host; }
    int Port() const override { return port; }

private:
    // `bound`: the address listened on, with its port.
    passiveSocket(const boost::asio::any_io_executor& ex, int listenFd, boost::asio::ip::tcp::endpoint bound,
                  std::optional<boost::asio::ip::address> clientIP, std::shared_ptr<boost::asio::ssl::context> tls,
                  std::string host, DataSettings settings);
    bool listening() const;
    void closeListener();
    // Starts accepting unless that has started: a plain connection that is
    // already there is taken at once, otherwise the accept task starts.
    void startAccepting();
    // Accepts without waiting: the client's connection, or none yet;
    // strangers' connections are closed.
    base::Result<std::optional<boost::asio::ip::tcp::socket>> acceptNow();
    boost::asio::awaitable<void> acceptOne();
    // Accepting is over, with the connection or `failure`.
    void finish(base::Error failure);
    base::Error timedOut() const;
    base::Error closedNow() const;
    // Starts the accept task and waits until it has finished; the error
    // when no connection is there to use.
    boost::asio::awaitable<base::Error> ready();
    // No connection is taken any more, and a pending accept ends.
    void stopAccepting();

    // The listening socket: a descriptor of its own until an accept has to
    // wait, then the acceptor's.
    int listenFd = -1;
    const boost::asio::ip::tcp protocol;
    boost::asio::ip::tcp::acceptor acceptor;
    Deadline acceptDeadline;
    boost::asio::steady_timer readySignal;  // cancelled when the accept task finishes
    const std::optional<boost::asio::ip::address> clientIP;
    const std::shared_ptr<boost::asio::ssl::context> tls;
    bool acceptStarted = false;
    boost::asio::ip::tcp::endpoint peer;  // of the last connection accepted
    bool finished = false;
    bool closed = false;
    base::Error err;
    std::shared_ptr<dataStream> conn;
    const std::string host;
    int port = 0;
    std::string localText;    // the listening address, as errors show it
    std::string acceptWhere;  // "accept tcp <address>", for errors
    const DataSettings settings;
};

class activeSocket final : public DataSocket {
public:
    // Connects to host:port within the connect limit; never TLS.
    static boost::asio::awaitable<base::Result<std::shared_ptr<activeSocket>>> connect(
        const boost::asio::any_io_executor& ex, std::string host, int port, DataSettings settings);

    boost::asio::awaitable<base::Error> Write(std::span<const char> data) override;
    boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> Established() override;
    void Interrupt() override;
    void Close() override;
    const std::string& Host() const override { return host; }
    int Port() const override { return port; }

private:
    activeSocket(std::shared_ptr<dataStream> conn_, std::string host_, int port_)
        : conn(std::move(conn_)), host(std::move(host_)), port(port_) {}

    std::shared_ptr<dataStream> conn;
    const std::string host;
    const int port;
};

}  // namespace tessaline::ftpserver
