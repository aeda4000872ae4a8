#include "server/ftp_service.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/listen.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "cert/certfiles.hpp"
#include "ftp/auth.hpp"
#include "ftp/driver.hpp"
#include "ftp/notifier.hpp"
#include "ftpserver/conn.hpp"
#include "ftpserver/server.hpp"
#include "net/event_loop.hpp"
#include "server/tracking.hpp"
#include "server/waitsessions.hpp"

namespace tessaline::server {

namespace asio = boost::asio;

namespace {

constexpr int64_t kBytesPerMB = 1024 * 1024;
constexpr int kIOThreads = 4;
constexpr auto kSessionsWait = std::chrono::seconds(5);

// A tracked control connection as the engine sees it.
class trackedFTPConn final : public ftpserver::Conn {
public:
    explicit trackedFTPConn(trackingListener::ConnPtr c) : conn(std::move(c)) {}
    asio::ip::tcp::socket& Socket() override { return conn->socket(); }
    base::Error Close() override { return conn->Close(); }

private:
    const trackingListener::ConnPtr conn;
};

// The tracking listener as the engine's source of connections.
class trackedFTPListener final : public ftpserver::Listener {
public:
    explicit trackedFTPListener(std::shared_ptr<trackingListener> l_) : l(std::move(l_)) {}
    asio::awaitable<base::Result<ftpserver::ConnPtr>> Accept() override {
        auto conn = co_await l->Accept();
        if (!conn) co_return base::fail(conn.error());
        co_return std::make_shared<trackedFTPConn>(std::move(*conn));
    }
    base::Error Close() override { return l->Close(); }

private:
    const std::shared_ptr<trackingListener> l;
};

// The engine's protocol log written to the service's command log.
class commandLogger final : public ftpserver::Logger {
public:
    explicit commandLogger(std::shared_ptr<fileLogger> l) : log(std::move(l)) {}
    void Print(std::string_view id, std::string_view message) override { log->Print(id, message); }
    void PrintCommand(std::string_view id, std::string_view command, std::string_view param) override {
        log->PrintCommand(id, command, param);
    }
    void PrintResponse(std::string_view id, int code, std::string_view message) override {
        log->PrintResponse(id, code, message);
    }

private:
    const std::shared_ptr<fileLogger> log;
};

// Everything a prepared service owns. The I/O contexts come first so that
// they outlive the listener and server whose handlers they may still hold.
struct ftpRuntime {
    // One context per I/O thread, each session on one of them: a session's
    // steps (a command, its reply, the return from a blocking call) then
    // stay on one thread instead of waking the others in turn, which costs
    // more than the step itself for small files. The first context also
    // runs the listener.
    std::vector<std::unique_ptr<asio::io_context>> io = [] {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (int i = 0; i < kIOThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
        return contexts;
    }();
    std::shared_ptr<ftpserver::Server> server;
    std::shared_ptr<trackingListener> tracking;
    std::shared_ptr<base::Logger> log;
    std::shared_ptr<rotatingFile> file;

    void closeFile() {
        if (file) (void)file->Close();
    }
};

bool isLoopback(std::string_view ip) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(ip), ec);
    return !ec && addr.is_loopback();
}

int selectFTPProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                      unsigned int inLen, void*) {
    static const unsigned char kOffered[] = {3, 'f', 't', 'p'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLen, kOffered, sizeof kOffered, in, inLen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// One certificate, ALPN "ftp", TLS 1.2 at least; the library's defaults
// for the rest.
base::Result<std::shared_ptr<asio::ssl::context>> ftpsTLSConfig(const cert::CertPaths& paths) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(paths.certPath, ec);
    if (ec) return base::fail(base::errorf("FTPS certificate: %w", base::Error(paths.certPath + ": " + ec.message())));
    tls->use_private_key_file(paths.keyPath, asio::ssl::context::pem, ec);
    if (ec) return base::fail(base::errorf("FTPS certificate: %w", base::Error(paths.keyPath + ": " + ec.message())));
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), selectFTPProtocol, nullptr);
    return tls;
}

base::Error serveFTP(const std::shared_ptr<ftpRuntime>& rt, const std::string& name, const std::string& addr,
                     const base::ContextPtr& ctx) {
    std::optional<std::stop_callback<std::function<void()>>> onEnd;
    onEnd.emplace(ctx->token(), std::function<void()>([rt] { rt->tracking->CloseAll(); }));
    rt->log->print(base::format("[INFO] %s listening on %s", name, addr));

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (const auto& io : rt->io) work.push_back(asio::make_work_guard(*io));
    std::promise<base::Error> served;
    asio::co_spawn(
        *rt->io.front(),
        [rt, &served]() -> asio::awaitable<void> {
            served.set_value(co_await rt->server->Serve(std::make_shared<trackedFTPListener>(rt->tracking)));
        },
        asio::detached);
    std::vector<std::thread> threads;
    for (const auto& io : rt->io) threads.emplace_back([rt, context = io.get()] { net::RunEventLoop(*context); });

    const base::Error err = served.get_future().get();
    rt->tracking->CloseAll();
    waitSessions([rt] { rt->server->Wait(); }, kSessionsWait);
    work.clear();
    for (const auto& io : rt->io) io->stop();
    for (auto& t : threads) t.join();

    onEnd.reset();
    rt->closeFile();
    if (ctx->done() || !err || err.message() == "ftp: Server closed" || err.is(base::kClosed)) return {};
    return base::errorf("%s: %w", name, err);
}

}  // namespace

std::string publicIP(std::string_view address) {
    if (address.empty()) return "";
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(address), ec);
    if (!ec && addr.is_unspecified()) return "";
    return std::string(address);
}

base::Result<std::string> passivePorts(const config::Config& cfg, base::Logger& log, std::string_view name) {
    std::string text;
    {
        const auto lock = cfg.ReadLock();
        text = cfg.FTPPassive;
    }
    if (base::trimSpace(text).empty()) {
        log.print(base::format("[INFO] %s passive ports: 50000-50100 (default)", name));
        return std::string("50000-50100");
    }
    auto range = config::ParsePassivePorts(text);
    if (!range) return base::fail(base::errorf("%s: %w", name, range.error()));
    std::string ports = base::format("%d-%d", range->First, range->Last);
    log.print(base::format("[INFO] %s passive ports: %s", name, ports));
    return ports;
}

base::Result<Service> newFTPService(const std::string& name, ftpserver::Options options, const std::string& protocol,
                                    std::shared_ptr<security::ConnLimiter> limiter,
                                    std::shared_ptr<base::Logger> log, std::shared_ptr<rotatingFile> file) {
    auto rt = std::make_shared<ftpRuntime>();
    rt->log = std::move(log);
    rt->file = std::move(file);
    auto driver = std::dynamic_pointer_cast<ftp::Driver>(options.Driver);
    const std::string host = options.Hostname;
    const int port = options.Port;

    auto server = ftpserver::Server::New(std::move(options));
    if (!server) {
        rt->closeFile();
        return base::fail(base::errorf("%s: %w", name, server.error()));
    }
    rt->server = *server;

    auto listener = base::listenTCP(host, port);
    if (!listener) {
        rt->closeFile();
        return base::fail(
            base::errorf("%s: listen on %s: %w", name, base::joinHostPort(host, port), listener.error()));
    }
    // With port 0 the system chose the port: report that one.
    const std::string addr = base::joinHostPort(host, listener->port);
    std::vector<asio::any_io_executor> sessionExecutors;
    for (const auto& io : rt->io) sessionExecutors.push_back(io->get_executor());
    auto tracking = trackingListener::create(rt->io.front()->get_executor(), *listener, protocol, std::move(limiter),
                                             std::move(sessionExecutors));
    if (!tracking) {
        rt->closeFile();
        return base::fail(base::errorf("%s: listen on %s: %w", name, addr, tracking.error()));
    }
    rt->tracking = *tracking;

    // The driver and the notifier hold the listener weakly: it owns the
    // connections whose sessions call them.
    const std::weak_ptr<trackingListener> weak = rt->tracking;
    if (driver) {
        driver->SessionOf = [weak](std::string_view remoteAddr) {
            const auto l = weak.lock();
            return l ? l->sessionOf(remoteAddr) : std::string();
        };
    }
    rt->server->RegisterNotifer(std::make_shared<ftp::Notifier>(
        protocol, [weak](std::string_view remoteAddr, std::string_view user, bool success) {
            if (const auto l = weak.lock()) l->login(remoteAddr, user, success);
        }));

    Service svc;
    svc.Name = name;
    svc.Addr = addr;
    svc.serve = [rt, name, addr](const base::ContextPtr& ctx) { return serveFTP(rt, name, addr, ctx); };
    svc.closeFn = [rt] {
        rt->tracking->CloseAll();
        // Run what the close queued, so that the listening socket is gone
        // when this returns.
        for (const auto& io : rt->io) {
            io->restart();
            io->poll();
        }
        rt->closeFile();
    };
    return svc;
}

namespace {

struct ftpCommon {
    ServiceLogs logs;
    std::string passive;
    ftpserver::Options options;
};

base::Result<ftpCommon> prepareCommon(const config::Config& cfg, const std::shared_ptr<auth::UserManager>& mgr,
                                      const std::shared_ptr<security::BruteForceProtector>& bfp,
                                      const std::string& logPath, const std::string& name,
                                      const std::string& protocol) {
    ftpCommon c;
    c.logs = serviceLogger(cfg, logPath, name);
    auto ports = passivePorts(cfg, *c.logs.Log, name);
    if (!ports) {
        if (c.logs.File) (void)c.logs.File->Close();
        return base::fail(ports.error());
    }
    std::string ip;
    int64_t maxMB;
    {
        const auto lock = cfg.ReadLock();
        ip = cfg.IP;
        maxMB = cfg.MaxMB;
    }
    c.options.Driver = std::make_shared<ftp::Driver>(mgr, maxMB * kBytesPerMB, protocol);
    c.options.Auth = std::make_shared<ftp::FTPAuth>(mgr, bfp, protocol);
    c.options.Perm = std::make_shared<ftpserver::SimplePerm>(ftp::kOwner, ftp::kOwner, 0777);
    c.options.Hostname = ip;
    c.options.Logger = std::make_shared<commandLogger>(c.logs.Commands);
    c.options.PublicIP = publicIP(ip);
    c.options.PassivePorts = *ports;
    return c;
}

}  // namespace

base::Result<Service> PrepareFTP(const std::shared_ptr<config::Config>& cfg,
                                 const std::shared_ptr<auth::UserManager>& mgr,
                                 const std::shared_ptr<security::BruteForceProtector>& bfp, const Features& features) {
    std::string logPath;
    {
        const auto lock = cfg->ReadLock();
        logPath = cfg->LogAutoSaveFTP;
    }
    auto c = prepareCommon(*cfg, mgr, bfp, logPath, "FTP", "ftp");
    if (!c) return base::fail(c.error());
    if (!isLoopback(c->options.Hostname))
        base::logWarn("plain FTP is on %q: passwords and files cross the network unencrypted; prefer FTPS or SFTP",
                      c->options.Hostname);
    {
        const auto lock = cfg->ReadLock();
        c->options.Port = static_cast<int>(cfg->PortFTP);
    }
    c->options.WelcomeMessage = kFTPWelcome;
    return newFTPService("FTP", std::move(c->options), "ftp", features.Limiter, c->logs.Log, c->logs.File);
}

base::Result<Service> PrepareFTPS(const std::shared_ptr<config::Config>& cfg,
                                  const std::shared_ptr<auth::UserManager>& mgr,
                                  const std::shared_ptr<security::BruteForceProtector>& bfp, const Features& features) {
    std::string certPath, keyPath, logPath;
    int port;
    {
        const auto lock = cfg->ReadLock();
        certPath = cfg->FTPSCert;
        keyPath = cfg->FTPSKey;
        logPath = cfg->LogAutoSaveFTPS;
        port = static_cast<int>(cfg->PortFTPS);
    }
    auto paths = cert::EnsureCertFiles(certPath, keyPath);
    if (!paths) return base::fail(base::errorf("FTPS certificate: %w", paths.error()));
    auto tls = ftpsTLSConfig(*paths);
    if (!tls) return base::fail(tls.error());

    auto c = prepareCommon(*cfg, mgr, bfp, logPath, "FTPS", "ftps");
    if (!c) return base::fail(c.error());
    c->options.Port = port;
    c->options.WelcomeMessage = kFTPSWelcome;
    c->options.TLS = true;
    c->options.ExplicitFTPS = true;
    c->options.ForceTLS = true;
    c->options.TLSConfig = std::move(*tls);
    return newFTPService("FTPS", std::move(c->options), "ftps", features.Limiter, c->logs.Log, c->logs.File);
}

}  // namespace tessaline::server
