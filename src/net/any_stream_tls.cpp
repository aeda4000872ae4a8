// The TLS transport, in a file of its own because the TLS stream's
// operations are costly to compile.
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/any_stream.hpp"

namespace tessaline::net {

namespace {

class TLSTransport final : public AnyStream::Transport {
public:
    explicit TLSTransport(TLSStream stream) : stream_(std::move(stream)) {}

    AnyStream::executor_type executor() override { return stream_.get_executor(); }
    void readSome(std::vector<boost::asio::mutable_buffer> buffers, AnyStream::IOCompletion done) override {
        stream_.async_read_some(std::move(buffers), std::move(done));
    }
    void writeSome(std::vector<boost::asio::const_buffer> buffers, AnyStream::IOCompletion done) override {
        stream_.async_write_some(std::move(buffers), std::move(done));
    }
    void teardown(boost::beast::role_type role, AnyStream::DoneCompletion done) override {
        async_teardown(role, stream_, std::move(done));
    }
    void close() override {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    TLSStream stream_;
};

}  // namespace

AnyStream::AnyStream(TLSStream stream) : transport_(std::make_unique<TLSTransport>(std::move(stream))), overTLS_(true) {}

}  // namespace tessaline::net
