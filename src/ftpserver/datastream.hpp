// One established data connection, plain or TLS, with the idle limit on
// every read and write and the rate limiter counting the bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.hpp"
#include "ftpserver/datasocket.hpp"
#include "ftpserver/deadline.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tessaline::ftpserver {

// A connection's two addresses as its errors show them; an empty one is
// asked of the socket.
struct Endpoints {
    std::string local;
    std::string remote;
};

// What the TLS layer's socket calls of one data connection need: they may
// block only on a taken socket, and not while more is read than the caller
// waits for.
struct tlsTransport {
    int fd = -1;
    bool mayBlock = false;
    bool ended = false;  // the client closed the connection
    // While a direct write encrypts, its records gather in `gathered` and go
    // to the socket in one send, not one send each.
    bool gathering = false;
    std::string gathered;
};

class dataStream : public std::enable_shared_from_this<dataStream> {
public:
    static std::shared_ptr<dataStream> plain(boost::asio::ip::tcp::socket socket, DataSettings settings,
                                             Endpoints ends = {});
    // The server side of a TLS handshake within the handshake limit.
    static boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> handshake(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls, DataSettings settings,
        Endpoints ends = {});

    dataStream(boost::asio::ip::tcp::socket socket, DataSettings settings, Endpoints ends);
    ~dataStream();

    // All of `data`, on the executor (listings).
    boost::asio::awaitable<base::Error> Write(std::span<const char> data);

    // A transfer uses the connection from the blocking thread that stores
    // the upload or reads the download: one system call per large piece, no
    // hand-over to the executor and back, and no wake-ups of the executor's
    // threads for every packet. TakeDirect (on the executor) takes the
    // socket from the executor; afterwards ReadDirect and WriteDirect keep
    // the limits and results of the executor's calls, and nothing but
    // Interrupt and, after the transfer, Close may use the stream.
    base::Error TakeDirect(Direction direction);
    // Some bytes; 0 at the end of the stream (over TLS only after the
    // client's close_notify).
    base::Result<size_t> ReadDirect(std::span<char> buffer);
    // All of `data`.
    base::Error WriteDirect(std::span<const char> data);

    // Ends the transfer in progress (a killed session, sharing stopped):
    // the pending and later reads and writes fail as closed. On the
    // executor; the connection itself closes with Close.
    void Interrupt();
    // A TLS connection sends close_notify and waits a while for the
    // client's in the background; then the socket closes.
    void Close();

private:
    struct SSLFree {
        void operator()(ssl_st* s) const;
    };
    // How one TLS call ended: done with its count, the socket not ready in
    // time (a taken socket's limit passed), or failed.
    struct TLSOutcome {
        size_t n = 0;
        bool wouldBlock = false;
        boost::system::error_code ec;
    };
    // One TLS call and how it ended; a fatal failure marks the connection
    // broken.
    TLSOutcome tlsStep(const std::function<int(size_t*)>& call);
    // Runs a TLS call on the executor until it no longer waits for the
    // socket; the deadline cancels the socket's wait.
    boost::asio::awaitable<TLSOutcome> tlsAsync(const std::function<int(size_t*)>& call);
    base::Error ioError(const char* op, const boost::system::error_code& ec) const;
    base::Error closedError(const char* op) const;
    // Counts n bytes moved by a direct call and sleeps as the rate limit
    // says; false when interrupted meanwhile.
    bool paceDirect(int64_t n);
    // Sends all of `data` on the taken socket, within the idle limit.
    base::Error sendAllDirect(std::string_view data);
    // Gives a taken socket back to the executor; false when it could not
    // be, and is closed.
    bool returnToExecutor();

    boost::asio::ip::tcp::socket socket;
    tlsTransport transport;
    std::unique_ptr<ssl_st, SSLFree> ssl;  // uses `transport`
    std::shared_ptr<boost::asio::ssl::context> tlsContext;  // outlives the TLS connection
    bool tlsBroken = false;  // a fatal TLS error: no close_notify may follow
    int takenFd = -1;        // the socket, released for a blocking thread's use (TakeDirect)
    Deadline deadline;
    const DataSettings settings;
    std::string local;
    std::string remote;
    bool closed = false;
    std::atomic<bool> interrupted{false};
    std::mutex pacingMu;  // with `paced`: wakes a rate-limit pause on Interrupt
    std::condition_variable paced;
};

// "<op> tcp <local>-><remote>: <what>", with "i/o timeout" for a deadline.
base::Error networkError(const char* op, const std::string& local, const std::string& remote,
                         const boost::system::error_code& ec, bool timedOut);

}  // namespace tessaline::ftpserver
