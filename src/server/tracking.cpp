#include "server/tracking.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "api/stats.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "events/event.hpp"
#include "security/ipfilter.hpp"
#include "security/netaddr.hpp"
#include "security/refusal.hpp"
#include "sessions/registry.hpp"

namespace tessaline::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- trackedConn ----

trackedConn::trackedConn(socket_type socket, std::weak_ptr<trackingListener> l_, std::string protocol_,
                         std::shared_ptr<security::ConnLimiter> limiter_, std::string ip_, std::string remoteAddr_,
                         bool limited_)
    : socket_(std::move(socket)),
      l(std::move(l_)),
      protocol(std::move(protocol_)),
      limiter(std::move(limiter_)),
      ip(std::move(ip_)),
      remoteAddr(std::move(remoteAddr_)),
      limited(limited_) {}

trackedConn::~trackedConn() {
    std::call_once(once, [this] { cleanup(); });
}

base::Error trackedConn::Close() {
    std::call_once(once, [this] { cleanup(); });
    if (socketClosed.exchange(true)) return base::errClosedConnection();
    // The socket belongs to its strand: closing it there also wakes the
    // session's pending reads and writes, whichever thread asked.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
    return {};
}

void trackedConn::cleanup() {
    if (const auto listener = l.lock()) listener->forget(this);
    {
        std::lock_guard lock(mu);
        closed = true;
    }
    endSession();
    if (limited && limiter) limiter->Release(ip);
}

void trackedConn::startSession(std::string_view name) {
    std::lock_guard lock(mu);
    if (closed) return;
    user = std::string(name);
    // The registry holds no reference: a connection dropped by its owner ends
    // its session in its destructor.
    sid = sessions::Register(protocol, user, ip, [weak = weak_from_this()]() -> base::Error {
        if (const auto conn = weak.lock()) return conn->Close();
        return {};
    });
    api::UpdateSessionCount(protocol, +1);
    api::RecordSessionID(events::kLogin, user, protocol, ip, sid);
}

void trackedConn::endSession() {
    std::string id, name;
    {
        std::lock_guard lock(mu);
        id.swap(sid);
        name.swap(user);
    }
    if (id.empty()) return;
    sessions::Unregister(id);
    api::UpdateSessionCount(protocol, -1);
    api::RecordSessionID(events::kLogout, name, protocol, ip, id);
}

// ---- trackingListener ----

trackingListener::trackingListener(std::vector<asio::any_io_executor> connExecutors_, bool singleThreaded_,
                                   Acceptor acceptor_, std::string addr_, std::string protocol_,
                                   std::shared_ptr<security::ConnLimiter> limiter_)
    : connExecutors(std::move(connExecutors_)),
      singleThreaded(singleThreaded_),
      acceptor(std::move(acceptor_)),
      addr(std::move(addr_)),
      protocol(std::move(protocol_)),
      limiter(std::move(limiter_)) {}

base::Result<std::shared_ptr<trackingListener>> trackingListener::create(
    const asio::any_io_executor& ex, const base::Listener& listener, std::string protocol,
    std::shared_ptr<security::ConnLimiter> limiter, std::vector<asio::any_io_executor> connExecutors) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int err = errno;
        ::close(listener.fd);
        return base::fail(base::sysError("listen tcp " + listener.addr, err));
    }
    Acceptor acceptor(asio::make_strand(ex));
    boost::system::error_code ec;
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd, ec);
    if (ec) {
        ::close(listener.fd);
        return base::fail(base::sysError("listen tcp " + listener.addr, ec.value()));
    }
    // Executors of their own are each run by one thread, which already
    // keeps a connection's handlers apart; those of `ex` need strands.
    const bool singleThreaded = !connExecutors.empty();
    if (!singleThreaded) connExecutors.push_back(ex);
    return std::shared_ptr<trackingListener>(new trackingListener(std::move(connExecutors), singleThreaded,
                                                                  std::move(acceptor),
                                                                  listener.addr, std::move(protocol),
                                                                  std::move(limiter)));
}

base::Error trackingListener::acceptError(const boost::system::error_code& ec) const {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return base::errorf("accept tcp %s: %w", addr, base::errClosedConnection());
    if (ec.category() == boost::system::system_category()) return base::sysError("accept tcp " + addr, ec.value());
    return base::Error("accept tcp " + addr + ": " + ec.message());
}

asio::awaitable<base::Result<trackingListener::ConnPtr>> trackingListener::Accept() {
    // The acceptor is only touched on its strand, so Close from another
    // thread never races a pending accept.
    co_return co_await asio::co_spawn(acceptor.get_executor(), acceptOnStrand(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<base::Result<trackingListener::ConnPtr>> trackingListener::acceptOnStrand(
    std::shared_ptr<trackingListener> self) {
    const std::string tag = base::toUpper(protocol);
    for (;;) {
        const asio::any_io_executor& target = connExecutors[nextExecutor];
        tcp::socket socket(singleThreaded ? target : asio::make_strand(target));
        nextExecutor = (nextExecutor + 1) % connExecutors.size();
        tcp::endpoint peer;
        const auto [ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(acceptError(ec));

        std::string host = security::TryExtractIP(peer.data(), static_cast<socklen_t>(peer.size()));
        boost::system::error_code ignored;
        if (!security::IPAllowed(host)) {
            security::LogRefusal(tag, host, security::kRefusedAddress);
            socket.close(ignored);
            continue;
        }
        if (limiter && !limiter->Acquire(host)) {
            security::LogRefusal(tag, host, security::kRefusedTooMany);
            socket.close(ignored);
            continue;
        }
        std::string remote = base::joinHostPort(host, peer.port());
        ConnPtr conn(new trackedConn(std::move(socket), self, protocol, limiter, std::move(host), remote,
                                     limiter != nullptr));
        bool admitted = false;
        {
            std::lock_guard lock(mu);
            if (!closed) {
                conns.emplace(conn.get(), conn);
                byAddr.insert_or_assign(remote, Entry{conn.get(), conn});
                admitted = true;
            }
        }
        if (admitted) co_return conn;
        (void)conn->Close();
        co_return base::fail(acceptError(asio::error::operation_aborted));
    }
}

trackingListener::ConnPtr trackingListener::find(std::string_view remoteAddr) {
    if (remoteAddr.empty()) return nullptr;
    std::lock_guard lock(mu);
    const auto it = byAddr.find(std::string(remoteAddr));
    return it == byAddr.end() ? nullptr : it->second.ref.lock();
}

void trackingListener::forget(const trackedConn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    // A newer connection from the same address and port keeps its entry.
    if (const auto it = byAddr.find(c->remoteAddr); it != byAddr.end() && it->second.conn == c) byAddr.erase(it);
}

void trackingListener::login(std::string_view remoteAddr, std::string_view user, bool success) {
    const std::string host = remoteAddr.empty() ? std::string() : security::TryExtractIP(remoteAddr);
    if (!success) {
        api::RecordSessionID(events::kLoginFailed, user, protocol, host, "");
        return;
    }
    const ConnPtr conn = find(remoteAddr);
    if (!conn) {
        api::RecordSessionID(events::kLogin, user, protocol, host, "");
        return;
    }
    // A new login on the same control connection replaces its session.
    conn->endSession();
    conn->startSession(user);
}

std::string trackingListener::sessionOf(std::string_view remoteAddr) {
    const ConnPtr conn = find(remoteAddr);
    if (!conn) return {};
    std::lock_guard lock(conn->mu);
    return conn->sid;
}

base::Error trackingListener::Close() {
    if (listenerClosed.exchange(true)) return base::errorf("close tcp %s: %w", addr, base::errClosedConnection());
    asio::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
    });
    return {};
}

void trackingListener::CloseAll() {
    (void)Close();
    std::vector<ConnPtr> open;
    {
        std::lock_guard lock(mu);
        closed = true;
        for (const auto& [ptr, ref] : conns)
            if (auto conn = ref.lock()) open.push_back(std::move(conn));
    }
    for (const auto& conn : open) (void)conn->Close();
}

std::size_t trackingListener::Len() {
    std::lock_guard lock(mu);
    return conns.size();
}

}  // namespace tessaline::server
