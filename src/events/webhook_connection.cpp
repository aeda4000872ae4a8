#include "events/webhook_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <array>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>

#include "base/syserr.hpp"
#include "net/any_stream.hpp"

namespace tessaline::events {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Response headers beyond this size are refused.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

base::Error describe(const error_code& ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return base::Error("EOF");
    if (ec == asio::ssl::error::stream_truncated) return base::Error("unexpected EOF");
    if (ec.category() == boost::system::system_category()) return base::errnoError(ec.value());
    return base::Error(ec.message());
}

}  // namespace

struct WebhookConnection::State {
    int fd = -1;
    std::unique_ptr<net::TLSStream> handshaking;  // a TLS connection until its handshake is done
    std::optional<net::AnyStream> stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::array<char, 16 * 1024> sink;

    void readBody(std::size_t remaining, net::Completion<base::Error> done) {
        if (parser->is_done() || remaining == 0) {
            done({});
            return;
        }
        const std::size_t take = std::min(remaining, sink.size());
        parser->get().body().data = sink.data();
        parser->get().body().size = take;
        http::async_read_some(*stream, buffer, *parser,
                              [this, remaining, take, done = std::move(done)](error_code ec, std::size_t) mutable {
                                  if (ec == http::error::need_buffer) ec = {};
                                  if (ec) {
                                      done(describe(ec));
                                      return;
                                  }
                                  readBody(remaining - (take - parser->get().body().size), std::move(done));
                              });
    }
};

WebhookConnection::WebhookConnection(asio::ip::tcp::socket socket) : state_(std::make_unique<State>()) {
    state_->fd = socket.native_handle();
    state_->stream.emplace(beast::tcp_stream(std::move(socket)));
}

WebhookConnection::WebhookConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : state_(std::make_unique<State>()) {
    state_->fd = socket.native_handle();
    state_->handshaking = std::make_unique<net::TLSStream>(beast::tcp_stream(std::move(socket)), tls);
}

WebhookConnection::~WebhookConnection() = default;

void WebhookConnection::handshake(const std::string& host, net::Completion<base::Error> done) {
    State* s = state_.get();
    net::TLSStream& tls = *s->handshaking;
    error_code notAddress;
    (void)asio::ip::make_address(host, notAddress);
    const bool isAddress = !notAddress;
    if (!isAddress && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
        done(base::Error("tls: invalid server name"));
        return;
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    // A certificate for another name fails with the reason the check gives.
    tls.set_verify_callback([check = asio::ssl::host_name_verification(host), isAddress](
                                bool preverified, asio::ssl::verify_context& context) {
        const bool ok = check(preverified, context);
        if (!ok && preverified)
            X509_STORE_CTX_set_error(context.native_handle(),
                                     isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return ok;
    });
    tls.async_handshake(asio::ssl::stream_base::client, [s, done = std::move(done)](error_code ec) mutable {
        if (ec) {
            const long verified = SSL_get_verify_result(s->handshaking->native_handle());
            if (verified != X509_V_OK)
                done(base::Error(std::string("tls: failed to verify certificate: ") +
                                 X509_verify_cert_error_string(verified)));
            else done(base::Error("tls: " + describe(ec).message()));
            return;
        }
        s->stream.emplace(std::move(*s->handshaking));
        s->handshaking.reset();
        done({});
    });
}

void WebhookConnection::writeRequest(const Request& request, net::Completion<base::Error> done) {
    http::async_write(*state_->stream, request, [done = std::move(done)](error_code ec, std::size_t) mutable {
        done(ec ? describe(ec) : base::Error());
    });
}

void WebhookConnection::readResponseHead(bool headRequest, net::Completion<base::Error> done) {
    State* s = state_.get();
    s->parser.emplace();
    s->parser->skip(headRequest);
    s->parser->header_limit(kHeaderLimit);
    // The body is read only in part, so its announced size is no reason to fail.
    s->parser->body_limit(boost::none);
    http::async_read_header(*s->stream, s->buffer, *s->parser,
                            [done = std::move(done)](error_code ec, std::size_t) mutable {
                                done(ec ? describe(ec) : base::Error());
                            });
}

int WebhookConnection::status() const { return static_cast<int>(state_->parser->get().result_int()); }

std::string WebhookConnection::location() const {
    return std::string(state_->parser->get()[http::field::location]);
}

void WebhookConnection::discardBody(std::size_t limit, net::Completion<base::Error> done) {
    state_->readBody(limit, std::move(done));
}

bool WebhookConnection::reusable() const {
    const State& s = *state_;
    return s.stream && s.parser && s.parser->is_done() && s.parser->get().keep_alive() && s.buffer.size() == 0;
}

bool WebhookConnection::idleStillOpen() const {
    if (state_->fd < 0) return false;
    pollfd watched{state_->fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 0;
}

void WebhookConnection::close() {
    State& s = *state_;
    s.fd = -1;  // the number may soon belong to another socket
    if (s.stream) {
        s.stream->close();
    } else if (s.handshaking) {
        error_code ignored;
        beast::get_lowest_layer(*s.handshaking).socket().close(ignored);
    }
}

}  // namespace tessaline::events
