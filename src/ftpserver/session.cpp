#include "ftpserver/session.hpp"

#include <execinfo.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <exception>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "ftpserver/datastream.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/text.hpp"
#include "net/tuple_token.hpp"

namespace tessaline::ftpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using net::kTuple;
constexpr size_t kMaxLine = 8192;
constexpr int kMaxPreLoginLines = 32;
constexpr int kMaxRejectedLines = 20;
constexpr size_t kMaxTraceBytes = 65536;

constexpr base::ErrorKind kLineTooLong{"line too long"};
constexpr base::ErrorKind kEndOfStream{"end of stream"};

// The frames of the handler's task where the failure surfaced.
std::string stackTrace() {
    void* frames[64];
    const int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; names && i < n; ++i) {
        out += names[i];
        out += '\n';
        if (out.size() >= kMaxTraceBytes) break;
    }
    std::free(names);
    if (out.size() > kMaxTraceBytes) out.resize(kMaxTraceBytes);
    return out;
}

}  // namespace

Session::Session(std::shared_ptr<ftpserver::Server> server_, std::string id_, ConnPtr conn_)
    : server(std::move(server_)), id(std::move(id_)), conn(std::move(conn_)), readDeadline(conn->Socket().get_executor()) {
    boost::system::error_code ec;
    // A reply that follows another quickly (150, then 226 after a small
    // transfer or a listing) would otherwise wait for the client's delayed
    // acknowledgement of the first. Every reply is one write.
    conn->Socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Plain replies are written at once where the socket takes them
    // (writeRaw); a write that would wait returns instead of blocking.
    conn->Socket().non_blocking(true, ec);
    localEndpoint = conn->Socket().local_endpoint(ec);
    if (!ec) localAddr = endpointText(localEndpoint);
    remoteEndpoint = conn->Socket().remote_endpoint(ec);
    if (!ec) remoteAddr = endpointText(remoteEndpoint);
}

Session::~Session() = default;

asio::any_io_executor Session::Executor() { return conn->Socket().get_executor(); }

std::string Session::BuildPath(std::string_view param) const { return buildPath(curDir, param); }

Context Session::NewContext(std::string cmd, std::string param) {
    Context ctx;
    ctx.Ctx = base::Context::background();
    ctx.Sess = this;
    ctx.Cmd = std::move(cmd);
    ctx.Param = std::move(param);
    return ctx;
}

void Session::Close() {
    if (closed.exchange(true)) return;
    (void)conn->Close();
    reqUser.clear();
    user.clear();
}

void Session::finish() {
    Close();
    CloseDataConn();
}

asio::awaitable<void> Session::Serve(bool implicitTLS) {
    auto self = shared_from_this();
    Logger& log = server->Log();
    log.Print(id, "Connection Established");
    if (implicitTLS) {
        if (base::Error err = co_await handshake()) {
            log.Printf(id, "Error upgrading connection to TLS %v", err);
            finish();
            log.Print(id, "Connection Terminated");
            co_return;
        }
    }
    co_await WriteMessage(220, server->GetOptions().WelcomeMessage);

    int preLoginLines = 0;
    int rejectedInRow = 0;
    while (!closed) {
        const Timeouts& limits = server->GetOptions().Timeouts;
        const auto idle = IsLogin() ? limits.LoggedInIdle : limits.PreLoginIdle;
        readDeadline.Arm(idle, [self] {
            boost::system::error_code ignored;
            self->conn->Socket().cancel(ignored);
        });
        auto line = co_await readControlLine(kMaxLine);
        readDeadline.Disarm();
        if (!line) {
            const base::Error& err = line.error();
            if (err.is(kLineTooLong)) {
                co_await WriteMessage(500, "Line too long");
                log.Print(id, "control line too long; closing connection");
            } else if (!err.is(kEndOfStream)) {
                log.Print(id, "read error:" + err.message());
            }
            break;
        }
        if (!IsLogin() && ++preLoginLines > kMaxPreLoginLines) {
            co_await WriteMessage(421, "Too many commands before login");
            log.Print(id, "too many pre-auth commands; closing connection");
            break;
        }
        if (co_await receiveLine(*line)) {
            rejectedInRow = 0;
        } else if (++rejectedInRow >= kMaxRejectedLines) {
            co_await WriteMessage(421, "Too many invalid commands");
            log.Print(id, "too many invalid commands; closing connection");
            break;
        }
    }
    finish();
    log.Print(id, "Connection Terminated");
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> Session::readSome(std::span<char> buffer) {
    if (tlsStream) co_return co_await tlsStream->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    co_return co_await conn->Socket().async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
}

base::Error Session::readError(const boost::system::error_code& ec, bool timedOut) const {
    return networkError("read", localAddr, remoteAddr, ec, timedOut);
}

asio::awaitable<base::Result<std::string>> Session::readControlLine(size_t limit) {
    std::string line;
    for (;;) {
        if (readStart == readEnd) {
            if (inputEnded) co_return base::fail(base::Error("EOF", kEndOfStream));
            const auto [ec, n] = co_await readSome(readBuffer);
            if (ec) {
                if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                    co_return base::fail(base::Error("EOF", kEndOfStream));
                co_return base::fail(readError(ec, readDeadline.Expired()));
            }
            readStart = 0;
            readEnd = n;
        }
        const char* begin = readBuffer.data() + readStart;
        const char* end = readBuffer.data() + readEnd;
        const char* newline = std::find(begin, end, '\n');
        const char* stop = newline == end ? end : newline + 1;
        const size_t piece = static_cast<size_t>(stop - begin);
        // The rest of an overlong line is never read.
        if (line.size() + piece > limit)
            co_return base::fail(base::Error("control line exceeds maximum length", kLineTooLong));
        line.append(begin, piece);
        readStart += piece;
        if (newline != end) co_return line;
    }
}

asio::awaitable<bool> Session::receiveLine(std::string_view line) {
    CommandLine parsed = parseLine(line);
    server->Log().PrintCommand(id, parsed.command, parsed.param);
    const std::string name = base::toUpper(parsed.command);
    const Options& opts = server->GetOptions();
    const auto it = opts.Commands.find(name);
    if (it == opts.Commands.end()) {
        co_await WriteMessage(500, "Command not found");
        co_return false;
    }
    Command& cmd = *it->second;
    if (cmd.RequireParam() && parsed.param.empty()) {
        co_await WriteMessage(553, "action aborted, required param missing");
        co_return false;
    }
    if (opts.ForceTLS && !tls && !(name == "AUTH" && parsed.param == "TLS")) {
        co_await WriteMessage(534, "Request denied for policy reasons. AUTH TLS required.");
        co_return false;
    }
    if (cmd.RequireAuth() && !IsLogin()) {
        co_await WriteMessage(530, "not logged in");
        co_return false;
    }
    co_return co_await execute(cmd, name, std::move(parsed.param));
}

asio::awaitable<bool> Session::execute(Command& cmd, const std::string& name, std::string param) {
    std::string crash;
    try {
        co_await cmd.Execute(*this, std::move(param));
        preCommand = name;
        co_return true;
    } catch (const std::exception& e) {
        crash = e.what();
    } catch (...) {
        crash = "unknown exception";
    }
    // A failing handler costs its command, never the session or the server.
    server->Log().Printf(id, "handler crashed with error:%v\n%s", crash, stackTrace());
    co_return false;
}

asio::awaitable<void> Session::writeRaw(std::string_view bytes) {
    // A failed write shows up as a failed read next.
    if (tlsStream) {
        co_await asio::async_write(*tlsStream, asio::buffer(bytes.data(), bytes.size()), kTuple);
        co_return;
    }
    // What the socket takes at once needs no round through the executor.
    boost::system::error_code ec;
    const size_t n = conn->Socket().write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block) co_return;
    bytes.remove_prefix(ec ? 0 : n);
    if (!bytes.empty()) co_await asio::async_write(conn->Socket(), asio::buffer(bytes.data(), bytes.size()), kTuple);
}

asio::awaitable<void> Session::WriteMessage(int code, std::string_view text) {
    // A session closed meanwhile (its account locked, say, from a storage
    // call) answers nothing more, although the socket itself closes a
    // moment later on the executor.
    if (closed) co_return;
    server->Log().PrintResponse(id, code, text);
    co_await writeRaw(base::format("%d %s\r\n", code, text));
}

asio::awaitable<void> Session::WriteMessageMultiline(int code, std::string_view text) {
    if (closed) co_return;
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    server->Log().PrintResponse(id, code, text);
    co_await writeRaw(base::format("%d-%s\r\n%d End\r\n", code, text, code));
}

asio::awaitable<base::Error> Session::handshake() {
    auto self = shared_from_this();
    tlsStream = std::make_unique<TLSStream>(conn->Socket(), *server->TLSConfig());
    readDeadline.Arm(server->GetOptions().Timeouts.TLSHandshake, [self] {
        boost::system::error_code ignored;
        self->conn->Socket().cancel(ignored);
    });
    const auto [ec] = co_await tlsStream->async_handshake(asio::ssl::stream_base::server, kTuple);
    const bool timedOut = readDeadline.Expired();
    readDeadline.Disarm();
    if (ec) {
        tlsStream.reset();
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) inputEnded = true;
        co_return networkError("handshake", localAddr, remoteAddr, ec, timedOut);
    }
    tls = true;
    // Bytes that came in the clear before the handshake are not commands.
    readStart = readEnd = 0;
    co_return base::Error();
}

asio::awaitable<base::Error> Session::UpgradeToTLS() {
    server->Log().Print(id, "Upgrading connectiion to TLS");
    co_return co_await handshake();
}

void Session::CloseDataConn() {
    if (!dataConn) return;
    dataConn->Close();
    dataConn.reset();
}

}  // namespace tessaline::ftpserver
