// The webhook HTTP client: one thread per client runs every request as a
// coroutine. A connection is made only by the checking dial (resolve once,
// judge every address, connect to judged addresses only), redirects are
// followed by hand under the redirect policy, and finished connections wait
// in a small idle pool for the next request to the same place.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <future>
#include <list>
#include <stop_token>
#include <thread>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "config/webhook_url.hpp"
#include "events/webhook.hpp"
#include "events/webhook_connection.hpp"
#include "events/webhook_request.hpp"
#include "net/tuple_token.hpp"

namespace tessaline::events {

namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kTLSHandshakeTimeout = 10s;
constexpr auto kResponseHeaderTimeout = 300s;
constexpr auto kRequestLimit = 300s;
constexpr auto kIdleTimeout = 90s;
constexpr int kKeepAliveSeconds = 30;
constexpr std::size_t kMaxIdleConnections = 16;
constexpr int kMaxRedirects = 2;
constexpr std::size_t kBodyReadLimit = 64 * 1024;

// Awaits an operation of WebhookConnection: `start` receives the completion.
template <class Start>
asio::awaitable<base::Error> awaitDone(Start start) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(base::Error)>(
        [executor, start = std::move(start)](auto handler) mutable {
            start(net::Completion<base::Error>(executor, std::move(handler)));
        },
        asio::use_awaitable);
}

// Where a URL's requests go.
struct Target {
    std::string scheme;  // lower case
    std::string host;    // without brackets
    std::string port;    // as written, or the scheme's default
    bool https = false;

    explicit Target(const urls::url_view& url)
        : scheme(base::toLower(url.scheme())),
          host(url.host_type() == urls::host_type::ipv6 ? std::string(url.host_address()) : std::string(url.host())),
          port(url.port().empty() ? (scheme == "https" ? "443" : "80") : std::string(url.port())),
          https(scheme == "https") {}
};

// Connections made under one self-target guard serve only requests to the
// same place under that same guard.
struct PoolKey {
    std::string scheme;
    std::string host;
    std::string port;
    uint64_t guardGeneration = 0;

    bool operator==(const PoolKey&) const = default;
};

struct IdleConnection {
    uint64_t id = 0;
    PoolKey key;
    std::unique_ptr<WebhookConnection> connection;
    std::unique_ptr<asio::steady_timer> expiry;
};

// What one request in flight needs to be cut short: by its context ending
// (from any thread, through the client's thread) or by the time limit of
// the step it is in. Used on the client's thread only.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::io_context& io, base::ContextPtr ctx) : ctx_(std::move(ctx)), timer_(io) {}

    const base::ContextPtr& ctx() const { return ctx_; }

    // Begins a step that `interrupt` cuts short; false when the context has
    // ended already.
    bool begin(std::function<void()> interrupt) {
        interrupt_ = std::move(interrupt);
        expired_ = {};
        return !ctx_->done();
    }
    // Cuts the step short after `limit`; it then fails with `expired`.
    void limit(std::chrono::steady_clock::duration limit, base::Error expired) {
        const uint64_t step = ++step_;
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), step, expired = std::move(expired)](error_code ec) {
            if (ec || step != self->step_) return;
            self->expired_ = expired;
            self->interruptNow();
        });
    }
    void end() {
        interrupt_ = nullptr;
        ++step_;
        timer_.cancel();
    }
    void interruptNow() {
        if (interrupt_) interrupt_();
    }
    // The error of a step that failed with `err`: the context's when it has
    // ended, the time limit's when that passed.
    base::Error failure(base::Error err) const {
        if (ctx_->done()) return ctx_->err();
        if (expired_) return expired_;
        return err;
    }

private:
    base::ContextPtr ctx_;
    asio::steady_timer timer_;
    uint64_t step_ = 0;
    base::Error expired_;
    std::function<void()> interrupt_;
};

struct Answer {
    int status = 0;
    std::string location;
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header names that the request's own framing sets.
bool framingHeader(std::string_view name) {
    return base::equalFold(name, "Host") || base::equalFold(name, "Content-Length") ||
           base::equalFold(name, "Transfer-Encoding") || base::equalFold(name, "Trailer");
}

// A header value may hold tabs but no other control characters, so it can
// never end the header line.
bool validHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

base::Result<WebhookConnection::Request> buildRequest(const urls::url_view& url, const std::string& method,
                                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                                      const std::string& body) {
    std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    std::string host(url.encoded_host_and_port());
    if (host.ends_with(':')) host.pop_back();

    WebhookConnection::Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(boost::beast::http::field::host, host);
    for (const auto& [name, value] : headers) {
        if (!isHTTPToken(name)) return base::fail(base::Error(base::format("invalid header field name %q", name)));
        if (!validHeaderValue(value))
            return base::fail(base::Error(base::format("invalid header field value for %q", name)));
        if (!framingHeader(name)) request.insert(name, value);
    }
    // A length goes with every body, and with the methods that expect one even when it is empty.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") request.content_length(body.size());
    request.body() = body;
    request.keep_alive(true);
    return request;
}

void setKeepAlive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = kKeepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

base::Error dnsError(const error_code& ec) {
    if (ec == asio::error::host_not_found) return base::Error("no such host");
    return base::Error(ec.message());
}

}  // namespace

struct WebhookClient::Impl {
    explicit Impl(bool localNetwork) : local(localNetwork), work(asio::make_work_guard(io)) {
        error_code ignored;  // without a trust store every certificate check fails, and says so
        tls.set_default_verify_paths(ignored);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        work.reset();
        io.stop();
        thread.join();
    }

    static Impl& of(WebhookClient& client) { return *client.impl_; }

    base::Result<int> send(const base::ContextPtr& parent, OutboundRequest request) {
        auto flight = std::make_shared<Exchange>(io, base::Context::withTimeout(parent, kRequestLimit));
        auto promise = std::make_shared<std::promise<base::Result<int>>>();
        auto answer = promise->get_future();
        asio::co_spawn(io, run(flight, std::move(request)),
                       [promise](std::exception_ptr failure, base::Result<int> result) {
                           if (failure) promise->set_exception(failure);
                           else promise->set_value(std::move(result));
                       });
        std::stop_callback interruptOnEnd(flight->ctx()->token(), [this, flight] {
            asio::post(io, [flight] { flight->interruptNow(); });
        });
        return answer.get();
    }

    // The request and the redirects it is sent on to.
    asio::awaitable<base::Result<int>> run(std::shared_ptr<Exchange> x, OutboundRequest request) {
        const std::string firstMethod = request.method;
        std::string method = request.method;
        std::string body = std::move(request.body);
        auto headers = std::move(request.headers);
        urls::url current(*urls::parse_uri_reference(request.url));
        for (int made = 1;; ++made) {
            base::Result<Answer> answer = co_await exchange(*x, current, method, headers, body);
            if (!answer) co_return base::fail(requestError(firstMethod, std::string(current.buffer()), answer.error()));
            if (!isRedirect(answer->status) || answer->location.empty()) co_return answer->status;

            auto reference = urls::parse_uri_reference(answer->location);
            urls::url next;
            base::Error why;
            if (!reference) why = base::Error(reference.error().message());
            else if (auto resolved = urls::resolve(current, *reference, next); !resolved)
                why = base::Error(resolved.error().message());
            if (why) {
                co_return base::fail(requestError(
                    firstMethod, std::string(current.buffer()),
                    base::Error(base::format("failed to parse Location header %q: %v", answer->location, why))));
            }
            const std::string nextText(next.buffer());
            auto refuse = [&](base::Error reason) { return base::fail(requestError(firstMethod, nextText, reason)); };
            if (made > kMaxRedirects) co_return refuse(base::Error("too many redirects"));
            if (base::equalFold(current.scheme(), "https") && !base::equalFold(next.scheme(), "https"))
                co_return refuse(base::Error("redirect from https to http refused"));
            if (!base::equalFold(current.encoded_host_and_port(), next.encoded_host_and_port())) {
                std::erase_if(headers, [](const auto& header) {
                    return !base::equalFold(header.first, "User-Agent") &&
                           !base::equalFold(header.first, "Content-Type") && !base::equalFold(header.first, "Accept");
                });
            }
            if (base::Error err = config::validateWebhookURL(nextText, local)) co_return refuse(err);

            // As browsers do: these turn into a GET without body; 307 and 308 repeat the request.
            if (answer->status == 301 || answer->status == 302 || answer->status == 303) {
                if (method != "GET" && method != "HEAD") method = "GET";
                body.clear();
            }
            current = std::move(next);
        }
    }

    // One request and its response, on an idle connection to the same place
    // or a new one.
    asio::awaitable<base::Result<Answer>> exchange(Exchange& x, const urls::url& url, const std::string& method,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   const std::string& body) {
        auto request = buildRequest(url, method, headers, body);
        if (!request) co_return base::fail(request.error());
        const Target target(url);
        const auto guard = currentGuardSnapshot();
        const PoolKey key{target.scheme, base::toLower(target.host), target.port, guard->generation};
        std::unique_ptr<WebhookConnection> connection = takeIdle(key);
        if (!connection) {
            auto dialed = co_await dial(x, target, guard->guard);
            if (!dialed) co_return base::fail(dialed.error());
            connection = std::move(*dialed);
        }
        WebhookConnection& c = *connection;

        if (!x.begin([&c] { c.close(); })) co_return base::fail(x.failure({}));
        base::Error err = co_await awaitDone([&](auto done) { c.writeRequest(*request, std::move(done)); });
        if (!err) {
            x.limit(kResponseHeaderTimeout, base::Error("timeout awaiting response headers"));
            err = co_await awaitDone([&](auto done) { c.readResponseHead(method == "HEAD", std::move(done)); });
        }
        x.end();
        if (err) co_return base::fail(x.failure(err));
        Answer answer{c.status(), c.location()};

        // The answer stands whatever happens to the rest of the body; only
        // a connection read to its end is used again.
        if (x.begin([&c] { c.close(); })) {
            err = co_await awaitDone([&](auto done) { c.discardBody(kBodyReadLimit, std::move(done)); });
            if (!err && c.reusable()) putIdle(key, std::move(connection));
        }
        x.end();
        co_return answer;
    }

    // The checking dial.
    asio::awaitable<base::Result<std::unique_ptr<WebhookConnection>>> dial(Exchange& x, const Target& target,
                                                                           const SelfTargetGuard& guard) {
        std::vector<security::IPAddr> resolved;
        if (auto literal = security::ParseIP(target.host)) {
            resolved.push_back(*literal);
        } else {
            tcp::resolver resolver(io);
            if (!x.begin([&resolver] { resolver.cancel(); })) co_return base::fail(x.failure({}));
            auto [ec, results] = co_await resolver.async_resolve(target.host, "", net::kTuple);
            x.end();
            if (ec) {
                co_return base::fail(
                    x.failure(base::errorf("DNS resolution failed for %q: %w", target.host, dnsError(ec))));
            }
            for (const auto& entry : results) {
                if (auto address = security::ParseIP(entry.endpoint().address().to_string()))
                    resolved.push_back(*address);
            }
        }
        auto checked = checkResolvedAddresses(target.host, target.port, resolved, local, guard);
        if (!checked) co_return base::fail(checked.error());

        uint16_t port = 0;
        const auto [end, portError] =
            std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
        if (portError != std::errc() || end != target.port.data() + target.port.size())
            co_return base::fail(base::Error(base::format("dial tcp: address %s: invalid port", target.port)));

        base::Error last;
        for (const security::IPAddr& address : *checked) {
            const std::string where = "dial tcp " + base::joinHostPort(address.String(), port);
            error_code invalid;
            const tcp::endpoint endpoint(asio::ip::make_address(address.String(), invalid), port);
            tcp::socket socket(io);
            if (!x.begin([&socket] {
                    error_code ignored;
                    socket.close(ignored);
                }))
                co_return base::fail(x.failure({}));
            x.limit(kConnectTimeout, base::sysError(where, ETIMEDOUT));
            auto [ec] = co_await socket.async_connect(endpoint, net::kTuple);
            x.end();
            if (ec) {
                if (x.ctx()->done()) co_return base::fail(x.failure({}));
                last = x.failure(base::sysError(where + ": connect", ec.value()));
                continue;
            }
            setKeepAlive(socket);
            if (!target.https) co_return std::make_unique<WebhookConnection>(std::move(socket));
            co_return co_await secure(x, std::make_unique<WebhookConnection>(std::move(socket), tls), target.host);
        }
        co_return base::fail(last);
    }

    asio::awaitable<base::Result<std::unique_ptr<WebhookConnection>>> secure(
        Exchange& x, std::unique_ptr<WebhookConnection> connection, const std::string& host) {
        WebhookConnection& c = *connection;
        if (!x.begin([&c] { c.close(); })) co_return base::fail(x.failure({}));
        x.limit(kTLSHandshakeTimeout, base::Error("TLS handshake timeout"));
        base::Error err = co_await awaitDone([&](auto done) { c.handshake(host, std::move(done)); });
        x.end();
        if (err) co_return base::fail(x.failure(err));
        co_return connection;
    }

    // The most recently used idle connection to the same place that the
    // server has not closed meanwhile.
    std::unique_ptr<WebhookConnection> takeIdle(const PoolKey& key) {
        for (auto it = idle.end(); it != idle.begin();) {
            --it;
            if (it->key != key) continue;
            std::unique_ptr<WebhookConnection> connection = std::move(it->connection);
            it = idle.erase(it);
            if (connection->idleStillOpen()) return connection;
        }
        return nullptr;
    }

    void putIdle(PoolKey key, std::unique_ptr<WebhookConnection> connection) {
        const uint64_t id = ++lastIdleId;
        auto expiry = std::make_unique<asio::steady_timer>(io, kIdleTimeout);
        expiry->async_wait([this, id](error_code ec) {
            if (!ec) std::erase_if(idle, [id](const IdleConnection& entry) { return entry.id == id; });
        });
        idle.push_back({id, std::move(key), std::move(connection), std::move(expiry)});
        if (idle.size() > kMaxIdleConnections) idle.pop_front();
    }

    const bool local;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::list<IdleConnection> idle;  // least recently used first; touched on the client's thread only
    uint64_t lastIdleId = 0;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

WebhookClient::WebhookClient(bool local) : impl_(std::make_unique<Impl>(local)) {}

WebhookClient::~WebhookClient() = default;

bool WebhookClient::local() const { return impl_->local; }

void WebhookClient::CloseIdleConnections() {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl_->io, [impl = impl_.get(), closed] {
        impl->idle.clear();
        closed->set_value();
    });
    done.wait();
}

base::Result<int> sendWebhookRequest(WebhookClient& client, const base::ContextPtr& ctx,
                                     const OutboundRequest& request) {
    return WebhookClient::Impl::of(client).send(ctx, request);
}

}  // namespace tessaline::events
