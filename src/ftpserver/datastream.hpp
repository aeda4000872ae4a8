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
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "ftpserver/datasocket.hpp"
#include "ftpserver/deadline.hpp"

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace tessaline::ftpserver {

class dataStream : public std::enable_shared_from_this<dataStream> {
public:
    using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    static std::shared_ptr<dataStream> plain(boost::asio::ip::tcp::socket socket, DataSettings settings);
    // The server side of a TLS handshake within the handshake limit.
    static boost::asio::awaitable<base::Result<std::shared_ptr<dataStream>>> handshake(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls, DataSettings settings);

    dataStream(boost::asio::ip::tcp::socket socket, DataSettings settings);
    ~dataStream();

    boost::asio::awaitable<base::Result<size_t>> Read(std::span<char> buffer);
    boost::asio::awaitable<base::Error> Write(std::span<const char> data);
    // A plain connection may instead be used by a blocking thread directly
    // (the one that stores an upload or sends a download): one system call
    // per piece, no hand-over to the executor and back, and no wake-ups of
    // the executor's threads for every packet. TakeDirect (on the executor)
    // takes the socket from the executor; true when the stream is plain and
    // so now used with ReadDirect and SendDirect alone, which keep Read's
    // and Write's limits and results. Nothing but Interrupt and, afterwards,
    // Close may use the stream meanwhile.
    bool TakeDirect();
    base::Result<size_t> ReadDirect(std::span<char> buffer);
    // Runs one send of a taken stream's socket (sendfile from a download,
    // say), within the rate limit; its failure is worded as a write of
    // this connection.
    base::Result<size_t> SendDirect(const std::function<base::Result<size_t>(int socketFd)>& send);
    // Ends the transfer in progress (a killed session, sharing stopped):
    // the pending and later reads and writes fail as closed. On the
    // executor; the connection itself closes with Close.
    void Interrupt();
    // A TLS connection sends close_notify and waits a while for the
    // client's in the background; then the socket closes.
    void Close();

private:
    boost::asio::ip::tcp::socket& socket();
    base::Error ioError(const char* op, const boost::system::error_code& ec) const;
    base::Error closedError(const char* op) const;
    // Counts n bytes moved by ReadDirect or SendDirect and sleeps as the
    // rate limit says; false when interrupted meanwhile.
    bool paceDirect(int64_t n);
    // TCP_CORK on the taken socket; true when set.
    bool setCork(bool on);

    std::optional<boost::asio::ip::tcp::socket> plainSocket;
    int directFd = -1;  // the plain socket once taken for direct use
    bool corked = false;  // direct sends hold short segments back
    std::unique_ptr<TLSStream> tls;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;  // outlives the stream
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
