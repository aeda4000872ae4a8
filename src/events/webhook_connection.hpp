// One outbound HTTP/1.1 connection for webhook requests, over plain TCP or
// TLS, behind a plain interface: the TLS handshake and Beast's HTTP
// operations are compiled once, in webhook_connection.cpp, and every
// operation completes through a Completion. One operation at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "net/completion.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tessaline::events {

class WebhookConnection {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // A connection over plain TCP.
    explicit WebhookConnection(boost::asio::ip::tcp::socket socket);
    // A connection over TLS with `tls`'s settings (which must outlive it);
    // nothing but handshake() may be called until that has succeeded.
    WebhookConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
    ~WebhookConnection();
    WebhookConnection(const WebhookConnection&) = delete;
    WebhookConnection& operator=(const WebhookConnection&) = delete;

    // The TLS handshake with `host`, a name or an address literal: a name is
    // sent to the server (SNI), an address never; the certificate must be
    // trusted by `tls` and issued for `host`.
    void handshake(const std::string& host, net::Completion<base::Error> done);
    // Sends `request`, which must stay alive until `done` runs.
    void writeRequest(const Request& request, net::Completion<base::Error> done);
    // Reads the status line and the headers of the response; the response
    // to a HEAD request has no body whatever its headers announce.
    void readResponseHead(bool headRequest, net::Completion<base::Error> done);
    int status() const;
    std::string location() const;
    // Reads and discards at most `limit` bytes of the response's body.
    void discardBody(std::size_t limit, net::Completion<base::Error> done);
    // The whole response has been read, the server keeps the connection
    // open and sent nothing beyond the response: it may carry another request.
    bool reusable() const;
    // While idle: the server has neither closed its side nor sent anything.
    bool idleStillOpen() const;
    // Closes the connection at once; an operation in progress fails.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaline::events
