#include "net/any_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tessaline::net {

namespace {

class TCPTransport final : public AnyStream::Transport {
public:
    explicit TCPTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    AnyStream::executor_type executor() override { return socket_.get_executor(); }
    void readSome(std::vector<boost::asio::mutable_buffer> buffers, AnyStream::IOCompletion done) override {
        socket_.async_read_some(std::move(buffers), std::move(done));
    }
    void writeSome(std::vector<boost::asio::const_buffer> buffers, AnyStream::IOCompletion done) override {
        socket_.async_write_some(std::move(buffers), std::move(done));
    }
    void teardown(boost::beast::role_type role, AnyStream::DoneCompletion done) override {
        boost::beast::websocket::async_teardown(role, socket_, std::move(done));
    }
    void close() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace

// The stream's own timeouts are not used here: callers keep their own deadlines.
AnyStream::AnyStream(boost::beast::tcp_stream stream)
    : transport_(std::make_unique<TCPTransport>(stream.release_socket())) {}

AnyStream::~AnyStream() = default;

}  // namespace tessaline::net
