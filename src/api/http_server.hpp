// The admin API's HTTP/1.1 server: connections, time-outs, size limits and
// a graceful shutdown around a Handler.
#pragma once

#include <memory>

#include "api/handler.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tessaline::api {

// Serves the listening socket `listenerFd` (taken over; over TLS when `tls`
// is set) until `ctx` ends, and blocks the calling thread meanwhile.
//
// Each request is read whole, its headers within limits.headerTimeout (the
// TLS handshake of a new connection included) and all of it within
// limits.requestTimeout, before `handler` runs: first on the I/O thread that
// read it and, when the chain defers it there (Reply::deferred), again on a
// thread for calls that may block. Headers over limits.maxHeaderBytes are
// answered 431, malformed requests 400; a body over limits.maxBodyBytes is
// not read (Request::bodyTooLarge) and its connection is closed after the
// answer. While a deferred handler runs, the request's context ends when
// the client goes away. Answers must be
// written within limits.writeTimeout; a kept-alive connection waits at
// most limits.idleTimeout for its next request.
//
// When `ctx` ends: no new connections; idle connections are closed, busy
// ones after their answer; connections handed to the event stream end when
// it closes them. Past limits.shutdownTimeout every request context ends,
// every connection is closed, and the result is "context deadline
// exceeded". An accept failure that persists is returned as it is.
base::Error serveHTTP(const base::ContextPtr& ctx, int listenerFd, std::shared_ptr<boost::asio::ssl::context> tls,
                      Handler handler, const Limits& limits);

}  // namespace tessaline::api
