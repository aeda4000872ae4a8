// The data-connection side of a session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "ftpserver/datastream.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;

namespace {
constexpr int kPassiveAttempts = 10;
// A download goes through a buffer of this size, small enough to stay in
// the core's cache between the file's read and the socket's send. Copying
// (where sendfile would not) leaves the pages the client reads in the cache
// and lets many clients share one file's pages without contending for them:
// on loopback it delivered a fifth more to one client and twice as much to
// 32 fetching the same file, for about 0.1 s more CPU per GiB.
constexpr size_t kCopyChunk = 128 * 1024;
// How often a transfer looks at its control connection.
constexpr auto kControlCheck = std::chrono::milliseconds(500);
// A download of at most this much is read ahead on the session's own
// thread when the page cache holds it: without a blocking thread a small
// file costs no hand-offs between threads.
constexpr int64_t kReadAheadLimit = 64 * 1024;
}  // namespace

// One watch per session, ticking while transfers follow one another: a
// transfer only hands it its data connection, so that small files do not
// each arm and cancel a timer.
struct Session::TransferWatch::State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<DataSocket> data;  // of the transfer in progress
    bool ticking = false;
};

Session::TransferWatch::~TransferWatch() { state->data.reset(); }

void Session::TransferWatch::tick(const std::shared_ptr<State>& state, std::weak_ptr<Session> session) {
    state->timer.expires_after(kControlCheck);
    state->timer.async_wait([state, session](const boost::system::error_code& ec) {
        const auto self = session.lock();
        if (ec || !self || !state->data) {
            state->ticking = false;
            return;
        }
        if (!self->conn->Socket().is_open()) {
            state->data->Interrupt();
            state->ticking = false;
            return;
        }
        tick(state, session);
    });
}

Session::TransferWatch Session::WatchTransfer() {
    if (!watch) watch = std::make_shared<TransferWatch::State>(Executor());
    if (dataConn) {
        watch->data = dataConn;
        if (!watch->ticking) {
            watch->ticking = true;
            TransferWatch::tick(watch, weak_from_this());
        }
    }
    return TransferWatch(watch);
}

std::string Session::PassiveListenIP() const {
    std::string text = PublicIP();
    if (text.empty()) text = canonicalIP(localEndpoint.address()).to_string();
    if (const auto ip = parseIP(text)) return ip->to_string();
    // A host:port text announces its host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return text;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

asio::awaitable<base::Result<std::shared_ptr<DataSocket>>> Session::NewPassiveSocket() {
    CloseDataConn();
    const std::string host = PassiveListenIP();
    const asio::ip::address localIP = canonicalIP(localEndpoint.address());
    // Only the client of this control connection may connect.
    const std::optional<asio::ip::address> clientIP = canonicalIP(remoteEndpoint.address());
    // Passive data connections are TLS when the control connection is.
    auto tlsContext = tls ? server->TLSConfig() : nullptr;
    const DataSettings settings{server->Limiter(), server->GetOptions().Timeouts};
    for (int attempt = 1;; ++attempt) {
        const int port = passivePort(server->GetOptions().PassivePorts);
        auto sock = passiveSocket::listen(Executor(), localIP, port, clientIP, tlsContext, host, settings);
        if (sock) {
            dataConn = *sock;
            co_return dataConn;
        }
        server->Log().Print(id, sock.error().message());
        // A taken port of the range is worth another draw.
        if (port != 0 && sock.error().is(base::kAddrInUse) && attempt < kPassiveAttempts) continue;
        co_return base::fail(sock.error());
    }
}

asio::awaitable<base::Result<std::shared_ptr<DataSocket>>> Session::NewActiveSocket(std::string host, int port) {
    server->Log().Print(id, "Opening active data connection to " + base::joinHostPort(host, port));
    const DataSettings settings{server->Limiter(), server->GetOptions().Timeouts};
    auto sock = co_await activeSocket::connect(Executor(), std::move(host), port, settings);
    if (!sock) {
        server->Log().Print(id, sock.error().message());
        co_return base::fail(sock.error());
    }
    co_return std::shared_ptr<DataSocket>(*sock);
}

asio::awaitable<bool> Session::ValidateActiveTarget(const std::string& host, int port) {
    // Connecting out over FTPS would bypass the encryption the client asked for.
    if (server->GetOptions().TLS || tls) {
        co_await WriteMessage(534, "Active mode is not permitted on FTPS; use PASV or EPSV");
        co_return false;
    }
    if (port < 1024 || port > 65535) {
        co_await WriteMessage(501, "Invalid active data port");
        co_return false;
    }
    const auto target = parseIP(host);
    if (!target) {
        co_await WriteMessage(501, "Invalid active data address");
        co_return false;
    }
    if (remoteAddr.empty()) {
        co_await WriteMessage(504, "Active data address mismatch");
        co_return false;
    }
    // Only the client itself: never a third host (the FTP bounce attack).
    if (canonicalIP(remoteEndpoint.address()) != *target) {
        co_await WriteMessage(504, "PORT to a different address is not allowed");
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Session::SendOutofbandData(std::string_view data) {
    if (dataConn) {
        // The listing is answered with 226 whether or not it got through.
        (void)co_await dataConn->Write(std::span<const char>(data.data(), data.size()));
        CloseDataConn();
    }
    co_await WriteMessage(226, base::format("Closing data connection, sent %d bytes", data.size()));
}

Session::ReadAhead Session::ReadAheadNow(DownloadReader& reader, int64_t expected) {
    ReadAhead ahead;
    if (expected > kReadAheadLimit || server->Limiter()->Limited()) return ahead;
    ahead.cached = true;
    if (expected == 0) return ahead;
    // One byte more than expected: a file that has grown fills it.
    ahead.bytes.resize(static_cast<size_t>(expected) + 1);
    auto got = reader.ReadNow(ahead.bytes);
    ahead.cached = got.has_value();
    ahead.whole = got && *got == static_cast<size_t>(expected);
    ahead.bytes.resize(got ? *got : 0);
    return ahead;
}

asio::awaitable<base::Error> Session::SendOutofBandDataWriter(DownloadReader& reader, const ReadAhead& ahead,
                                                               int64_t& sent) {
    // From the page cache the bytes go out from here, without a blocking
    // thread; what the cache lacks, and a file that keeps growing, the
    // blocking thread sends, from where the reads stopped.
    if (ahead.cached) {
        auto established = co_await dataConn->Established();
        if (!established) {
            CloseDataConn();
            co_return established.error();
        }
        std::vector<char> more;
        for (std::span<const char> bytes = ahead.bytes; sent <= kReadAheadLimit;) {
            if (!bytes.empty()) {
                if (base::Error err = co_await (*established)->Write(bytes)) {
                    CloseDataConn();
                    co_return err;
                }
                sent += static_cast<int64_t>(bytes.size());
            }
            // The client sees the end of what was announced at once, not
            // after the read that reaches the end and completes the
            // download (closing the file, recording it).
            const bool announcedSent = ahead.whole && sent == static_cast<int64_t>(ahead.bytes.size());
            if (announcedSent) CloseDataConn();
            more.resize(ahead.bytes.size() + 1);
            auto got = reader.ReadNow(more);
            // A file that grew meanwhile is sent as it was announced.
            if (announcedSent) co_return co_await finishDownload(sent);
            if (!got) break;
            if (*got == 0) co_return co_await finishDownload(sent);
            bytes = std::span<const char>(more.data(), *got);
        }
    }
    auto taken = co_await TakeDirect(*dataConn, Direction::Write);
    if (!taken) {
        CloseDataConn();
        co_return taken.error();
    }
    dataStream& stream = **taken;
    base::Error failure = co_await Blocking([&]() -> base::Error {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
        for (;;) {
            auto got = reader.Read(std::span<char>(buffer.get(), kCopyChunk));
            if (!got) return got.error();
            if (*got == 0) return {};
            if (base::Error err = stream.WriteDirect(std::span<const char>(buffer.get(), *got))) return err;
            sent += static_cast<int64_t>(*got);
        }
    });
    if (failure) {
        CloseDataConn();
        co_return failure;
    }
    co_return co_await finishDownload(sent);
}

asio::awaitable<base::Error> Session::finishDownload(int64_t sent) {
    // The client reads to the end of the data before it reads the reply.
    CloseDataConn();
    co_await WriteMessage(226, base::format("Closing data connection, sent %d bytes", sent));
    co_return base::Error();
}

}  // namespace tessaline::ftpserver
