// A byte stream over plain TCP or TLS behind one type, so that protocol
// code on top of it (Beast's HTTP and WebSocket layers) is compiled once
// rather than once per transport.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <vector>

#include "net/completion.hpp"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace tessaline::net {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IOCompletion = Completion<error_code, std::size_t>;
    using DoneCompletion = Completion<error_code>;

    // The operations a transport provides.
    class Transport {
    public:
        virtual ~Transport() = default;
        virtual executor_type executor() = 0;
        virtual void readSome(std::vector<boost::asio::mutable_buffer> buffers, IOCompletion done) = 0;
        virtual void writeSome(std::vector<boost::asio::const_buffer> buffers, IOCompletion done) = 0;
        // The orderly end of a WebSocket connection (TLS close_notify, TCP shutdown).
        virtual void teardown(boost::beast::role_type role, DoneCompletion done) = 0;
        virtual void close() = 0;
    };

    explicit AnyStream(boost::beast::tcp_stream stream);
    explicit AnyStream(TLSStream stream);
    AnyStream(AnyStream&&) noexcept = default;
    AnyStream& operator=(AnyStream&&) noexcept = default;
    ~AnyStream();

    bool overTLS() const { return overTLS_; }
    executor_type get_executor() { return transport_->executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::mutable_buffer> list) {
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                transport_->readSome(std::move(list), IOCompletion(std::move(executor), std::move(handler)));
            },
            token,
            std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                     boost::asio::buffer_sequence_end(buffers)));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> list) {
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                transport_->writeSome(std::move(list), IOCompletion(std::move(executor), std::move(handler)));
            },
            token,
            std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                   boost::asio::buffer_sequence_end(buffers)));
    }

    // Closes the connection at once; pending operations fail.
    void close() { transport_->close(); }

    // Beast's WebSocket layer finds these by argument-dependent lookup.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
        auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
        stream.transport_->teardown(role, DoneCompletion(std::move(executor), std::forward<Handler>(handler)));
    }
    friend void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
        stream.close();
        ec = {};
    }
    friend void beast_close_socket(AnyStream& stream) { stream.close(); }

private:
    std::unique_ptr<Transport> transport_;
    bool overTLS_ = false;
};

}  // namespace tessaline::net
