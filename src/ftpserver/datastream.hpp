// One established data connection, plain or TLS, with the idle limit on
// every read and write and the rate limiter counting the bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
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
    // A TLS connection sends close_notify and waits a while for the
    // client's in the background; then the socket closes.
    void Close();

private:
    boost::asio::ip::tcp::socket& socket();
    base::Error ioError(const char* op, const boost::system::error_code& ec) const;

    std::optional<boost::asio::ip::tcp::socket> plainSocket;
    std::unique_ptr<TLSStream> tls;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;  // outlives the stream
    Deadline deadline;
    const DataSettings settings;
    std::string local;
    std::string remote;
    bool closed = false;
};

// "<op> tcp <local>-><remote>: <what>", with "i/o timeout" for a deadline.
base::Error networkError(const char* op, const std::string& local, const std::string& remote,
                         const boost::system::error_code& ec, bool timedOut);

}  // namespace tessaline::ftpserver
