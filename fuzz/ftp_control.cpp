// The FTP control connection, given any bytes as what a client sends: the
// line reader, the command parser and the dispatch through the command
// table of a real session, with the FTP services' own storage driver over a
// confined home. The session runs over a socket pair; no network socket is
// opened. Sign-in takes "alice" with "secret" (the first byte's low bit
// signs in before the input), checked without bcrypt to keep inputs fast.
//
// PASV and EPSV would listen on a port and PORT, EPRT and LPRT would
// connect out: here the passive commands answer as when no port is free,
// and the active ones stop after the target check, answering its verdict
// instead of connecting.
//
// Invariants: everything the server sends is a sequence of replies (a
// line of three digits and " " or "-", a "-" reply closed by a line of its
// code), the last one complete; an active target that passes the check is
// the client's own address; nothing beside the home changes.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/user_manager.hpp"
#include "base/log.hpp"
#include "check.hpp"
#include "ftp/driver.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/server.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"
#include "scratch.hpp"

using tessaline::fuzz::check;
namespace asio = boost::asio;
namespace ftpserver = tessaline::ftpserver;
namespace base = tessaline::base;

namespace {

constexpr std::string_view kSignIn = "USER alice\r\nPASS secret\r\n";

// alice / secret, without a password hash.
class plainAuth final : public ftpserver::Auth {
public:
    base::Result<bool> CheckPasswd(ftpserver::Context&, const std::string& user, const std::string& password) override {
        return user == "alice" && password == "secret";
    }
};

// The host of a "host:port" text, without brackets.
std::string hostOf(const std::string& addr) {
    std::string host = addr.substr(0, addr.rfind(':'));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

// PORT, EPRT and LPRT as far as the target check.
class checkedActive final : public ftpserver::Command {
public:
    using Parse = ftpserver::ActiveTarget (*)(std::string_view);
    checkedActive(std::shared_ptr<ftpserver::Command> original_, Parse parse_)
        : original(std::move(original_)), parse(parse_) {}

    asio::awaitable<void> Execute(ftpserver::Session& s, std::string param) override {
        const ftpserver::ActiveTarget target = parse(param);
        if (target.code != 0) {
            co_await s.WriteMessage(target.code, target.reply);
            co_return;
        }
        if (!co_await s.ValidateActiveTarget(target.host, target.port)) co_return;
        const auto targetIP = ftpserver::parseIP(target.host);
        const auto clientIP = ftpserver::parseIP(hostOf(s.RemoteAddr()));
        check(targetIP && clientIP && *targetIP == *clientIP, "an active target that passes is the client itself");
        co_await s.WriteMessage(200, "target accepted");
    }
    bool IsExtend() const override { return original->IsExtend(); }
    bool RequireAuth() const override { return original->RequireAuth(); }
    bool RequireParam() const override { return original->RequireParam(); }

private:
    const std::shared_ptr<ftpserver::Command> original;
    const Parse parse;
};

// PASV and EPSV as when no port can be had.
class noPassive final : public ftpserver::Command {
public:
    explicit noPassive(std::shared_ptr<ftpserver::Command> original_) : original(std::move(original_)) {}
    asio::awaitable<void> Execute(ftpserver::Session& s, std::string) override {
        co_await s.WriteMessage(425, "Data connection failed");
    }
    bool IsExtend() const override { return original->IsExtend(); }
    bool RequireAuth() const override { return original->RequireAuth(); }
    bool RequireParam() const override { return original->RequireParam(); }

private:
    const std::shared_ptr<ftpserver::Command> original;
};

struct Fixture {
    tessaline::fuzz::ConfinedHome home;
    std::shared_ptr<ftpserver::Server> server;

    Fixture() {
        base::logger().setOutputs({});
        ftpserver::Options o;
        o.Commands = ftpserver::DefaultCommands();
        for (const char* name : {"PASV", "EPSV"})
            o.Commands[name] = std::make_shared<noPassive>(o.Commands[name]);
        o.Commands["PORT"] = std::make_shared<checkedActive>(o.Commands["PORT"], ftpserver::parsePORT);
        o.Commands["EPRT"] = std::make_shared<checkedActive>(o.Commands["EPRT"], ftpserver::parseEPRT);
        o.Commands["LPRT"] = std::make_shared<checkedActive>(o.Commands["LPRT"], ftpserver::parseLPRT);
        o.Driver = std::make_shared<tessaline::ftp::Driver>(tessaline::auth::NewUserManager({home.owner()}), 0, "ftp");
        o.Auth = std::make_shared<plainAuth>();
        o.Perm = std::make_shared<ftpserver::SimplePerm>("tessaline", "tessaline");
        o.Logger = std::make_shared<ftpserver::StdLogger>();
        auto made = ftpserver::Server::New(std::move(o));
        check(made.has_value(), "the FTP server is made");
        server = *made;
    }
};

// The server's bytes read as replies.
void checkReplies(std::string_view out) {
    std::string open;  // the code of an unfinished "-" reply
    while (!out.empty()) {
        const size_t lf = out.find('\n');
        check(lf != std::string_view::npos, "every reply line ends");
        std::string_view line = out.substr(0, lf);
        out.remove_prefix(lf + 1);
        const bool coded = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                           std::isdigit(static_cast<unsigned char>(line[1])) &&
                           std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-');
        if (!open.empty()) {
            if (coded && line.substr(0, 3) == open && line[3] == ' ') open.clear();
            continue;
        }
        check(coded, "a reply starts with three digits and a space or a dash");
        if (line[3] == '-') open = std::string(line.substr(0, 3));
    }
    check(open.empty(), "the last reply is complete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) input.insert(0, kSignIn);
    fixture.home.reset();

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair can be made");
    asio::io_context io;
    asio::ip::tcp::socket serverSide(io);
    serverSide.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), fds[1]);

    auto conn = std::make_shared<ftpserver::SocketConn>(std::move(serverSide));
    // The session lives as long as its task, as the server's sessions do:
    // its idle deadline goes with it instead of waiting to run out.
    auto session = std::make_shared<ftpserver::Session>(fixture.server, ftpserver::newSessionID(), conn);
    asio::co_spawn(
        io, [session]() -> asio::awaitable<void> { co_await session->Serve(false); }, asio::detached);
    session.reset();

    std::string out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
            co_await asio::async_write(client, asio::buffer(input), tuple);
            boost::system::error_code ignored;
            client.shutdown(asio::socket_base::shutdown_send, ignored);
            char buffer[4096];
            for (;;) {
                const auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), tuple);
                out.append(buffer, n);
                if (ec) break;
            }
        },
        asio::detached);
    io.run();

    checkReplies(out);
    fixture.home.checkConfined();
    return 0;
}
