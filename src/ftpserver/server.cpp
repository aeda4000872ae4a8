#include "ftpserver/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/random.hpp"
#include "base/syserr.hpp"
#include "ftpserver/session.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;

namespace {

// Threads that may block at once in storage calls and password checks.
constexpr size_t kMaxBlockingThreads = 256;
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// The pause after an accept failure that passes grows to this.
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

// Sessions of all data connections resume the control connection's TLS
// session when the client offers it.
void allowResumption(asio::ssl::context& ctx) {
    static constexpr unsigned char kSessionContext[] = "tessaline-ftp";
    SSL_CTX_set_session_id_context(ctx.native_handle(), kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_SERVER);
}

// TLS 1.3's usual suites, AES-128-GCM first and chosen by the server: it
// is as sound as AES-256-GCM and a third cheaper for both ends of a
// transfer, which spend most of their time in the cipher.
void preferAES128(asio::ssl::context& ctx) {
    SSL_CTX_set_ciphersuites(ctx.native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// X25519 and P-256 only for the key exchange: P-384 and P-521 cost about
// a millisecond of a core at each end of every handshake, where these take
// some 30 µs, and FTPS makes one per data connection. The library takes
// any key share of an allowed group the client sends, and the system's
// configuration may have clients guess P-384 first: left allowed, it
// would be used. Every TLS 1.3 client supports P-256; one that sent no
// share for these groups is asked for one (a round trip more).
void allowFastGroupsOnly(asio::ssl::context& ctx) { SSL_CTX_set1_groups_list(ctx.native_handle(), "X25519:P-256"); }

base::Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    if (ctx->use_certificate_chain_file(certFile, ec))
        return base::fail(base::errorf("open %s: %s", certFile, ec.message()));
    if (ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec))
        return base::fail(base::errorf("open %s: %s", keyFile, ec.message()));
    return ctx;
}

}  // namespace

std::string newSessionID() { return base::hexEncode(base::sha256(base::randomBytes(50))).substr(0, 20); }

Server::Server(Options options_)
    : options(std::move(options_)), pool(kMaxBlockingThreads, kIdleThreadLife) {}

base::Result<std::shared_ptr<Server>> Server::New(Options opts) {
    if (opts.Commands.empty()) opts.Commands = DefaultCommands();
    if (opts.Name.empty()) opts.Name = kDefaultName;
    if (opts.Hostname.empty()) opts.Hostname = "::";
    if (opts.Port == 0) opts.Port = 2121;
    if (opts.WelcomeMessage.empty()) opts.WelcomeMessage = kDefaultWelcome;
    if (!opts.Logger) opts.Logger = std::make_shared<StdLogger>();
    if (!opts.Perm) return base::fail(base::Error("No perm implementation"));

    std::shared_ptr<Server> s(new Server(std::move(opts)));
    Options& o = s->options;
    s->listenTo = base::joinHostPort(o.Hostname, o.Port);

    std::string extensions = " UTF8\n";
    for (const auto& [name, cmd] : o.Commands) {
        if (!cmd->IsExtend()) continue;
        extensions += name == "MLST" ? " MLST Type*;Modify*;Size*;\n" : " " + name + "\n";
    }
    if (o.TLS) extensions += " AUTH TLS\n PBSZ\n PROT\n";
    s->feats = "Extensions supported:\n" + extensions;

    if (o.TLS) {
        if (o.TLSConfig) {
            s->tlsConfig = o.TLSConfig;
        } else {
            auto loaded = loadTLS(o.CertFile, o.KeyFile);
            if (!loaded) return base::fail(loaded.error());
            s->tlsConfig = std::move(*loaded);
        }
        allowResumption(*s->tlsConfig);
        preferAES128(*s->tlsConfig);
        allowFastGroupsOnly(*s->tlsConfig);
    }
    s->rateLimiter = std::make_shared<RateLimiter>(o.RateLimit, RateLimiter::Clock::now());
    return s;
}

void Server::RegisterNotifer(std::shared_ptr<Notifier> notifier) { notifiers.push_back(std::move(notifier)); }

asio::awaitable<base::Error> Server::Serve(std::shared_ptr<Listener> l) { co_return co_await serve(std::move(l), false); }

asio::awaitable<base::Error> Server::ListenAndServe() {
    auto ex = co_await asio::this_coro::executor;
    auto l = TCPListener::Listen(ex, options.Hostname, options.Port);
    if (!l) co_return l.error();
    Log().Printf("", "%s listening on %d", options.Name, options.Port);
    co_return co_await serve(*l, tlsConfig && !options.ExplicitFTPS);
}

asio::awaitable<base::Error> Server::serve(std::shared_ptr<Listener> l, bool implicitTLS) {
    auto self = shared_from_this();
    base::ContextPtr run;
    {
        std::lock_guard lock(mu);
        listener = l;
        ctx = base::Context::withCancel(base::Context::background());
        run = ctx;
    }
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto accepted = co_await l->Accept();
        if (!accepted) {
            const base::Error err = accepted.error();
            if (run->done()) co_return base::Error("ftp: Server closed");
            Log().Printf("", "listening error: %v", err);
            if (err.is(kTemporary)) {
                // Pause so that running out of descriptors does not spin.
                backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5) : backoff * 2;
                if (backoff > kMaxAcceptBackoff) backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAcceptBackoff);
                asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            run->cancel();
            co_return err;
        }
        backoff = std::chrono::milliseconds(0);
        ConnPtr conn = std::move(*accepted);
        auto session = std::make_shared<Session>(self, newSessionID(), conn);
        {
            std::lock_guard lock(mu);
            ++sessions;
        }
        asio::co_spawn(
            conn->Socket().get_executor(),
            [session, implicitTLS]() -> asio::awaitable<void> { co_await session->Serve(implicitTLS); },
            [self](std::exception_ptr) { self->sessionEnded(); });
    }
}

void Server::sessionEnded() {
    std::lock_guard lock(mu);
    if (--sessions == 0) allEnded.notify_all();
}

base::Error Server::Shutdown() {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lock(mu);
        if (ctx) ctx->cancel();
        l = listener;
    }
    if (l) return l->Close();
    return base::Error();
}

void Server::Wait() {
    std::unique_lock lock(mu);
    allEnded.wait(lock, [this] { return sessions == 0; });
}

}  // namespace tessaline::ftpserver
