#include "api/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/syserr.hpp"
#include "net/any_stream.hpp"
#include "net/blocking_pool.hpp"
#include "net/tuple_token.hpp"
#include "net/watchdog.hpp"
#include "security/netaddr.hpp"

namespace tessaline::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Two threads were the limit of 128 kept-alive clients on loopback (about
// 80,000 requests a second, each thread busy); with four the client is.
constexpr int kIOThreads = 4;
// Threads for handlers, which may wait for a password-check slot.
constexpr std::size_t kMaxHandlerThreads = 64;
constexpr auto kIdleHandlerThreadLife = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 16384;
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

using Response = http::response<http::string_body>;

// The answer as it goes on the wire; a HEAD request gets the headers only.
std::string serialize(Response& response, bool headersOnly) {
    response.prepare_payload();
    std::string out = response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(response.result_int());
    out += ' ';
    out += std::string_view(response.reason());
    out += "\r\n";
    for (const auto& field : response) {
        out += std::string_view(field.name_string());
        out += ": ";
        out += std::string_view(field.value());
        out += "\r\n";
    }
    out += "\r\n";
    if (!headersOnly) out += response.body();
    return out;
}

// The HTTP layer's own answer to a request it cannot hand on.
Response protocolError(http::status status) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(false);
    response.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                      std::string(std::string_view(http::obsolete_reason(status)));
    return response;
}

bool expectsContinue(const http::request<http::string_body>& request) {
    if (request.version() < 11) return false;
    const auto it = request.find(http::field::expect);
    return it != request.end() && beast::iequals(it->value(), "100-continue");
}

class Connection;

// What the accept loop, the connections and the serving thread share. It
// outlives every connection task that may still run.
class ServerState {
public:
    ServerState(Handler h, const Limits& l, std::shared_ptr<asio::ssl::context> t)
        : handler(std::move(h)), limits(l), tls(std::move(t)) {}

    const Handler handler;
    const Limits limits;
    const std::shared_ptr<asio::ssl::context> tls;
    net::BlockingPool pool{kMaxHandlerThreads, kIdleHandlerThreadLife};
    // Parent of every request's context; ends when the shutdown gives up.
    const base::ContextPtr force = base::Context::withCancel(base::Context::background());
    std::atomic<bool> shuttingDown{false};

    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mu_);
        connections_[connection.get()] = connection;
    }
    void remove(const Connection* connection) {
        std::lock_guard lock(mu_);
        connections_.erase(connection);
        upgraded_.erase(connection);
        changed_.notify_all();
    }
    // The connection now belongs to the event stream, which closes it itself.
    void markUpgraded(const Connection* connection) {
        std::lock_guard lock(mu_);
        upgraded_.insert(connection);
        changed_.notify_all();
    }
    std::vector<std::shared_ptr<Connection>> connections() {
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Connection>> live;
        for (const auto& [key, weak] : connections_)
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        return live;
    }
    // Waits until every connection has ended, at most `limit`; true when they have.
    bool waitAll(base::Duration limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return connections_.empty(); });
    }
    // Waits until only connections of the event stream are left.
    void waitAllButUpgraded() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return connections_.size() == upgraded_.size(); });
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    std::unordered_set<const Connection*> upgraded_;
};

// One client connection from accept to close. Everything but the handler
// runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerState& state, tcp::socket socket, std::string remoteAddr)
        : state_(state),
          executor_(socket.get_executor()),
          fd_(socket.native_handle()),
          socket_(std::move(socket)),
          remoteAddr_(std::move(remoteAddr)),
          deadline_(executor_),
          readSignal_(executor_, SteadyClock::time_point::max()) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const asio::any_io_executor& executor() const { return executor_; }

    asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        asio::co_spawn(executor_, deadline_.watch(self, [this] { closeStream(); }), asio::detached);
        const auto acceptedAt = SteadyClock::now();
        if (state_.shuttingDown) co_return;
        if (co_await open(acceptedAt)) co_await serveRequests(acceptedAt);
    }

    // Ends the connection's own tasks (the event stream keeps its own).
    void finish() {
        deadline_.stop();
        closeStream();
    }

    // For a shutdown; both run on the strand.
    void closeIfIdle() {
        if (idle_) closeStream();
    }
    void closeNow() { closeStream(); }

private:
    void closeStream() {
        error_code ignored;
        if (stream_) stream_->close();
        else if (handshaking_ != nullptr) handshaking_->socket().close(ignored);
        else if (socket_) socket_->close(ignored);
    }

    // The TLS handshake, when TLS is on; it counts towards the first
    // request's header time.
    asio::awaitable<bool> open(SteadyClock::time_point acceptedAt) {
        if (!state_.tls) {
            stream_.emplace(beast::tcp_stream(std::move(*socket_)));
            socket_.reset();
            co_return true;
        }
        net::TLSStream tls(beast::tcp_stream(std::move(*socket_)), *state_.tls);
        socket_.reset();
        handshaking_ = &beast::get_lowest_layer(tls);
        idle_ = true;
        deadline_.armAt(acceptedAt + state_.limits.headerTimeout);
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, net::kTuple);
        deadline_.disarm();
        idle_ = false;
        handshaking_ = nullptr;
        if (ec) co_return false;
        stream_.emplace(std::move(tls));
        co_return true;
    }

    // Reads into the buffer. At most one read is pending, and nothing is
    // consumed from the buffer meanwhile; a read started while a handler
    // runs (to see the client go away) is the one the next request waits for.
    void startRead() {
        reading_ = true;
        readDone_ = false;
        const auto space = buffer_.prepare(kReadChunk);
        stream_->async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
            self->buffer_.commit(n);
            self->readError_ = ec;
            self->readDone_ = true;
            if (ec && self->requestCtx_) self->requestCtx_->cancel();
            self->readSignal_.cancel();
        });
    }

    asio::awaitable<error_code> readMore() {
        if (!reading_) startRead();
        while (!readDone_) co_await readSignal_.async_wait(net::kTuple);
        reading_ = false;
        co_return readError_;
    }

    // Leaves the write deadline armed: whatever comes next sets its own.
    asio::awaitable<bool> write(const std::string& bytes) {
        deadline_.arm(state_.limits.writeTimeout);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), net::kTuple);
        co_return !ec;
    }

    // Closing after an answer: the client is told the answer is complete and
    // what it still sends is read and dropped for a moment, since closing
    // with unread data would reset the connection and could destroy the
    // answer before the client reads it.
    asio::awaitable<void> linger() {
        ::shutdown(fd_, SHUT_WR);
        deadline_.arm(state_.limits.lingerTimeout);
        for (;;) {
            const error_code ec = co_await readMore();
            buffer_.consume(buffer_.size());
            if (ec) break;
        }
    }

    asio::awaitable<void> refuse(http::status status) {
        Response response = protocolError(status);
        if (co_await write(serialize(response, false))) co_await linger();
    }

    enum class Parsed { Done, Closed, Malformed, HeaderTooLarge, BodyTooLarge };

    // Feeds the parser from the buffer until `done` holds, reading more by
    // `due`. The deadline is set only once a read is needed: every change
    // of it costs a timer update, and most requests arrive whole.
    template <class Done>
    asio::awaitable<Parsed> parse(http::request_parser<http::string_body>& parser, SteadyClock::time_point due,
                                  Done done) {
        bool armed = false;
        for (;;) {
            error_code ec;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (!ec && done()) co_return Parsed::Done;
            if (ec == http::error::header_limit) co_return Parsed::HeaderTooLarge;
            if (ec == http::error::body_limit) co_return Parsed::BodyTooLarge;
            if (ec && ec != http::error::need_more) co_return Parsed::Malformed;
            if (!ec && used > 0) continue;
            if (!armed) deadline_.armAt(due);
            armed = true;
            // A request never ends with the connection: what is missing stays missing.
            if (co_await readMore()) co_return Parsed::Closed;
        }
    }

    asio::awaitable<void> serveRequests(SteadyClock::time_point acceptedAt) {
        const Limits& limits = state_.limits;
        bool first = true;
        while (!state_.shuttingDown) {
            if (buffer_.size() == 0) {
                idle_ = true;
                if (first) deadline_.armAt(acceptedAt + limits.headerTimeout);
                else deadline_.arm(limits.idleTimeout);
                const error_code ec = co_await readMore();
                idle_ = false;
                if (ec) co_return;
            }
            const auto started = first ? acceptedAt : SteadyClock::now();
            first = false;

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
            parser.body_limit(boost::none);  // checked against the length below
            switch (co_await parse(parser, started + limits.headerTimeout, [&] { return parser.is_header_done(); })) {
                case Parsed::Done: break;
                case Parsed::HeaderTooLarge: co_await refuse(http::status::request_header_fields_too_large); co_return;
                case Parsed::Closed: co_return;
                default: co_await refuse(http::status::bad_request); co_return;
            }
            if (!boost::urls::parse_uri_reference(parser.get().target())) {
                co_await refuse(http::status::bad_request);
                co_return;
            }

            bool bodyTooLarge = false;
            if (!parser.is_done()) {
                const auto length = parser.content_length();
                bodyTooLarge = length && *length > limits.maxBodyBytes;
                if (!bodyTooLarge) {
                    parser.body_limit(limits.maxBodyBytes);
                    parser.eager(true);
                    if (expectsContinue(parser.get()) && !co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
                    switch (co_await parse(parser, started + limits.requestTimeout, [&] { return parser.is_done(); })) {
                        case Parsed::Done: break;
                        case Parsed::BodyTooLarge: bodyTooLarge = true; break;
                        case Parsed::Closed: co_return;
                        default: co_await refuse(http::status::bad_request); co_return;
                    }
                }
            }

            Request request;
            request.message = parser.release();
            if (bodyTooLarge) request.message.body().clear();
            request.remoteAddr = remoteAddr_;
            request.overTLS = stream_->overTLS();
            request.bodyTooLarge = bodyTooLarge;
            request.ctx = base::Context::withCancel(state_.force);
            if (!co_await answer(request)) co_return;
        }
    }

    // The handler's answer, or a 500 when it throws.
    Reply runHandler(Request& request) const {
        Reply result;
        try {
            state_.handler(request, result);
        } catch (const std::exception& e) {
            base::logError("Admin API request %s %q failed: %v", std::string_view(request.message.method_string()),
                           std::string_view(request.message.target()), e.what());
            result = Reply{};
            httpError(result, http::status::internal_server_error, "internal server error");
        }
        return result;
    }

    // Runs the handler and writes its answer; false when the connection is done.
    asio::awaitable<bool> answer(Request& request) {
        // First here on the I/O thread, since handing a request to a handler
        // thread and back costs more than most answers take; the chain
        // defers what would wait (deferOnIOThread).
        request.onIOThread = true;
        Reply reply = runHandler(request);
        request.onIOThread = false;
        if (reply.deferred) {
            // The handler thread may wait as long as it must.
            deadline_.disarm();
            request.principal.reset();
            // A read while the handler runs sees the client go away. Not for
            // an upgrade request, whose connection may be handed over (which
            // no pending read may survive), nor when the client has already
            // sent more, since the buffer may not be consumed under a pending
            // read.
            if (!isWebSocketUpgrade(request) && buffer_.size() == 0) {
                requestCtx_ = request.ctx;
                startRead();
            }
            reply = co_await state_.pool.Run([this, &request] { return runHandler(request); });
            requestCtx_.reset();
        }
        if (reply.dropped) co_return false;
        if (reply.takeOver) {
            co_await handOver(request, std::move(reply.takeOver));
            co_return false;
        }

        Response& response = reply.message;
        const bool keepAlive = request.message.keep_alive() && !request.bodyTooLarge && !state_.shuttingDown;
        response.version(request.message.version());
        response.keep_alive(keepAlive);
        if (!co_await write(serialize(response, request.message.method() == http::verb::head))) co_return false;
        if (!keepAlive) {
            co_await linger();
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> handOver(Request& request, TakeOver takeOver) {
        // Whoever takes over keeps its own deadlines.
        deadline_.stop();
        state_.markUpgraded(this);
        net::AnyStream stream = std::move(*stream_);
        stream_.reset();
        co_await takeOver(std::move(stream), std::move(request.message));
    }

    ServerState& state_;
    const asio::any_io_executor executor_;
    const int fd_;
    std::optional<tcp::socket> socket_;    // until the stream is built
    beast::tcp_stream* handshaking_ = nullptr;  // during the TLS handshake
    std::optional<net::AnyStream> stream_;
    const std::string remoteAddr_;
    beast::flat_buffer buffer_;
    net::Watchdog deadline_;
    asio::steady_timer readSignal_;  // cancelled when a read completes
    bool reading_ = false;
    bool readDone_ = false;
    error_code readError_;
    bool idle_ = false;  // between requests (or shaking hands)
    base::ContextPtr requestCtx_;  // of the request whose handler runs
};

bool acceptFailureLasts(const error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

std::string remoteAddress(const tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return "";
    return base::joinHostPort(security::TryExtractIP(peer.data(), static_cast<socklen_t>(peer.size())), peer.port());
}

// One I/O context per I/O thread, and the connections dealt out among them
// in turn: a connection's handlers stay on one thread, which waits for its
// sockets itself instead of being woken by another.
using IOContexts = std::vector<std::unique_ptr<asio::io_context>>;

asio::awaitable<base::Error> acceptLoop(IOContexts& ios, tcp::acceptor& acceptor, ServerState& state) {
    base::Duration backoff{};
    asio::steady_timer pause(acceptor.get_executor());
    std::size_t next = 0;
    for (;;) {
        asio::io_context& io = *ios[next];
        next = (next + 1) % ios.size();
        auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(io), net::kTuple);
        if (ec) {
            if (state.shuttingDown || ec == asio::error::operation_aborted) co_return base::Error();
            if (acceptFailureLasts(ec)) co_return base::errorf("accept: %s", ec.message());
            // Out of descriptors or memory, or a connection aborted early: try again shortly.
            backoff = backoff == base::Duration::zero() ? base::Duration(kFirstAcceptBackoff)
                                                        : std::min<base::Duration>(backoff * 2, kMaxAcceptBackoff);
            pause.expires_after(backoff);
            co_await pause.async_wait(net::kTuple);
            continue;
        }
        backoff = {};
        tcp::socket socket(std::move(accepted));
        std::string remote = remoteAddress(socket);
        auto connection = std::make_shared<Connection>(state, std::move(socket), std::move(remote));
        state.add(connection);
        asio::co_spawn(connection->executor(), connection->run(connection),
                       [&state, connection](const std::exception_ptr&) {
                           connection->finish();
                           state.remove(connection.get());
                       });
    }
}

}  // namespace

base::Error serveHTTP(const base::ContextPtr& ctx, int listenerFd, std::shared_ptr<asio::ssl::context> tls,
                      Handler handler, const Limits& limits) {
    // The I/O contexts outlive the state: the state's handler threads still
    // let go of their hold on them as they finish.
    IOContexts ios;
    for (int i = 0; i < kIOThreads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *ios.front();  // the acceptor's
    ServerState state(std::move(handler), limits, std::move(tls));
    tcp::acceptor acceptor(io);
    {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listenerFd, reinterpret_cast<sockaddr*>(&bound), &length);
        error_code ec;
        acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenerFd, ec);
        if (ec) {
            ::close(listenerFd);
            return base::errorf("serve: %s", ec.message());
        }
    }

    std::promise<base::Error> served;
    asio::co_spawn(io, acceptLoop(ios, acceptor, state), [&served](const std::exception_ptr& failure, base::Error err) {
        served.set_value(failure ? base::Error("accept loop failed") : std::move(err));
    });
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    for (const auto& context : ios) {
        work.push_back(asio::make_work_guard(*context));
        threads.emplace_back([runner = context.get()] { runner->run(); });
    }

    base::Error err;
    {
        std::stop_callback onEnd(ctx->token(), [&] {
            state.shuttingDown = true;
            asio::post(io, [&acceptor] {
                error_code ignored;
                acceptor.close(ignored);
            });
        });
        err = served.get_future().get();
    }

    // A graceful end: idle connections go now, busy ones after their answer.
    state.shuttingDown = true;
    asio::post(io, [&acceptor] {
        error_code ignored;
        acceptor.close(ignored);
    });
    for (const auto& connection : state.connections())
        asio::post(connection->executor(), [connection] { connection->closeIfIdle(); });
    if (!state.waitAll(limits.shutdownTimeout)) {
        state.force->cancel();
        for (const auto& connection : state.connections())
            asio::post(connection->executor(), [connection] { connection->closeNow(); });
        state.waitAllButUpgraded();
        if (!err) err = base::Error("context deadline exceeded", base::kDeadlineExceeded);
    }
    work.clear();
    for (const auto& context : ios) context->stop();
    for (auto& thread : threads) thread.join();
    return err;
}

}  // namespace tessaline::api
