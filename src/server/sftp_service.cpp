#include "server/sftp_service.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/detached_tasks.hpp"
#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "cert/hostkeys.hpp"
#include "security/ipfilter.hpp"
#include "security/netaddr.hpp"
#include "security/refusal.hpp"
#include "server/cmdlog.hpp"
#include "server/sftp_auth.hpp"
#include "server/sftp_conn.hpp"
#include "ssh/server.hpp"

namespace tessaline::server {
namespace {

constexpr const char* kVersionSoftware = "Tessaline";  // "SSH-2.0-Tessaline"
constexpr const char* kBanner = "Welcome to Tessaline SFTP.\n";
constexpr int kMaxAuthTries = 6;
constexpr base::Duration kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr base::Duration kAcceptBackoffCeiling = std::chrono::seconds(1);

// A prepared service: the listening socket and everything its connections
// share. The serve and close operations of the Service run here.
class sftpListener : public std::enable_shared_from_this<sftpListener> {
public:
    sftpListener(int listenFd, int wakeFd, std::string addr, std::shared_ptr<ssh::Server> server,
                 std::shared_ptr<security::ConnLimiter> limiter, ServiceLogs logs, sftpConnSettings conn)
        : listenFd_(listenFd),
          wakeFd_(wakeFd),
          addr_(std::move(addr)),
          server_(std::move(server)),
          limiter_(std::move(limiter)),
          logs_(std::move(logs)),
          conn_(std::move(conn)) {}
    ~sftpListener() {
        if (listenFd_ >= 0) ::close(listenFd_);
        ::close(wakeFd_);
    }

    // The context that cancels waits for password-check slots.
    base::ContextPtr serveContext() const {
        std::lock_guard lock(mu_);
        return serveCtx_ ? serveCtx_ : base::Context::background();
    }

    base::Error serve(const base::ContextPtr& ctx);
    void close();

private:
    void wake() const {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    void accepted(int fd, const sockaddr_storage& peer, socklen_t length, const base::ContextPtr& connCtx);

    mutable std::mutex mu_;
    int listenFd_;  // -1 once closed
    const int wakeFd_;
    bool serving_ = false;
    bool closeRequested_ = false;
    base::ContextPtr serveCtx_;

    const std::string addr_;
    const std::shared_ptr<ssh::Server> server_;
    const std::shared_ptr<security::ConnLimiter> limiter_;
    ServiceLogs logs_;
    const sftpConnSettings conn_;
    base::DetachedTasks connections_;
};

base::Error sftpListener::serve(const base::ContextPtr& ctx) {
    {
        std::lock_guard lock(mu_);
        if (closeRequested_ || listenFd_ < 0) return base::Error("SFTP: listener closed unexpectedly");
        serving_ = true;
        serveCtx_ = ctx;
    }
    std::stop_callback onCancel(ctx->token(), [this] { wake(); });
    logs_.Log->print(base::format("[INFO] SFTP (SSH) listening on %s", addr_));

    // The connections end with the loop, whatever ends it.
    const base::ContextPtr connCtx = base::Context::withCancel(ctx);
    base::Error result;
    base::Duration backoff = kFirstAcceptBackoff;
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            result = base::sysError("SFTP: poll", errno);
            break;
        }
        if (ctx->done()) break;
        {
            std::lock_guard lock(mu_);
            if (closeRequested_) {
                result = base::Error("SFTP: listener closed unexpectedly");
                break;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            base::logError("SFTP accept error: %v", base::sysError("accept", errno));
            ctx->waitFor(backoff);
            if (backoff < kAcceptBackoffCeiling) backoff *= 2;
            continue;
        }
        backoff = kFirstAcceptBackoff;
        accepted(fd, peer, length, connCtx);
    }

    connCtx->cancel();
    connections_.wait();
    {
        std::lock_guard lock(mu_);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        serving_ = false;
    }
    if (logs_.File) (void)logs_.File->Close();
    return result;
}

void sftpListener::accepted(int fd, const sockaddr_storage& peer, socklen_t length, const base::ContextPtr& connCtx) {
    const ssh::TimePoint acceptedAt = ssh::Clock::now();
    const std::string host = security::TryExtractIP(reinterpret_cast<const sockaddr*>(&peer), length);
    if (!security::IPAllowed(host)) {
        security::LogRefusal("SFTP", host, security::kRefusedAddress);
        ::close(fd);
        return;
    }
    if (limiter_ && !limiter_->Acquire(host)) {
        security::LogRefusal("SFTP", host, security::kRefusedTooMany);
        ::close(fd);
        return;
    }
    auto conn = server_->Accept(fd, host);
    if (!conn) {
        logs_.Log->print(base::format("[ERROR] SFTP connection from %s: %v", host, conn.error()));
        if (limiter_) limiter_->Release(host);
        return;
    }
    // std::function needs a copyable task.
    auto owned = std::make_shared<std::unique_ptr<ssh::Connection>>(std::move(*conn));
    connections_.go([self = shared_from_this(), connCtx, owned, host, acceptedAt] {
        handleSFTPConn(connCtx, std::move(*owned), acceptedAt, self->conn_);
        if (self->limiter_) self->limiter_->Release(host);
    });
}

void sftpListener::close() {
    {
        std::lock_guard lock(mu_);
        closeRequested_ = true;
        if (serving_) {
            // The loop closes the socket itself once it has stopped.
            wake();
        } else if (listenFd_ >= 0) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
    if (logs_.File) (void)logs_.File->Close();
}

}  // namespace

base::Result<Service> PrepareSFTP(const std::shared_ptr<config::Config>& cfg,
                                  const std::shared_ptr<auth::UserManager>& mgr,
                                  const std::shared_ptr<security::BruteForceProtector>& protector,
                                  const Features& features) {
    return prepareSFTPWith(cfg, mgr, protector, features, SFTPTimings{});
}

base::Result<Service> prepareSFTPWith(const std::shared_ptr<config::Config>& cfg,
                                      const std::shared_ptr<auth::UserManager>& mgr,
                                      const std::shared_ptr<security::BruteForceProtector>& protector,
                                      const Features& features, const SFTPTimings& timings) {
    std::string hostKeyPath, host, logPath;
    int64_t port, maxMB;
    {
        const auto lock = cfg->ReadLock();
        hostKeyPath = cfg->SSHHostKey;
        host = cfg->IP;
        port = cfg->PortSFTP;
        maxMB = cfg->MaxMB;
        logPath = cfg->LogAutoSaveSFTP;
    }

    auto rsa = cert::EnsureSSHHostKey(hostKeyPath);
    if (!rsa) return base::fail(base::errorf("SSH host key: %w", rsa.error()));

    // The password check needs the serving context, which exists only once
    // the service runs; it reaches the listener through this slot.
    auto listenerSlot = std::make_shared<std::weak_ptr<sftpListener>>();
    ssh::ServerSettings settings;
    settings.Software = kVersionSoftware;
    settings.Banner = kBanner;
    settings.MaxAuthTries = kMaxAuthTries;
    settings.CheckPassword = [mgr, protector, listenerSlot, signIns = std::make_shared<auth::SignInCache>(),
                              slotWait = timings.AuthSlotWait](const std::string& user, const std::string& password,
                                                               const std::string& remote) {
        auto listener = listenerSlot->lock();
        const base::ContextPtr cancel = listener ? listener->serveContext() : base::Context::background();
        return sftpPasswordCheck(user, password, remote, *mgr, *signIns, protector.get(), slotWait, cancel);
    };
    auto server = ssh::Server::New(std::move(settings));
    if (!server) return base::fail(server.error());
    if (base::Error err = (*server)->AddHostKey(std::move(*rsa))) return base::fail(err);
    auto ed25519 = cert::EnsureEd25519HostKey(hostKeyPath);
    base::Error edErr = ed25519 ? (*server)->AddHostKey(std::move(*ed25519)) : ed25519.error();
    if (edErr) base::logWarn("ed25519 host key unavailable: %v", edErr);

    const std::string addr = base::joinHostPort(host, static_cast<int>(port));
    auto listener = base::listenTCP(host, static_cast<int>(port));
    if (!listener) return base::fail(base::errorf("SFTP: listen on %s: %w", addr, listener.error()));
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(listener->fd);
        return base::fail(base::sysError("SFTP: eventfd", errno));
    }

    ServiceLogs logs = serviceLogger(*cfg, logPath, "SFTP");
    sftpConnSettings conn;
    conn.mgr = mgr;
    conn.maxBytes = maxMB > 0 ? maxMB * 1024 * 1024 : 0;
    conn.log = logs.Log;
    conn.pool = std::make_shared<sftp::WorkerPool>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
    conn.handshakeLimit = timings.Handshake;
    conn.subsystemWait = timings.SubsystemWait;
    conn.keepAlive = timings.KeepAlive;

    auto state = std::make_shared<sftpListener>(listener->fd, wakeFd, listener->addr, std::move(*server),
                                                features.Limiter, std::move(logs), std::move(conn));
    *listenerSlot = state;
    Service service;
    service.Name = "SFTP";
    service.Addr = listener->addr;
    service.serve = [state](const base::ContextPtr& ctx) { return state->serve(ctx); };
    service.closeFn = [state] { state->close(); };
    return service;
}

}  // namespace tessaline::server
