#include "base/format.hpp"
#include "ftpserver/handlers.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/session.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver::handlers {

namespace {

// PORT, EPRT and LPRT after parsing: check the target, connect, and make
// the connection the data connection.
Awaitable connectActive(Session& s, ActiveTarget target, bool reuseSame) {
    if (target.code != 0) {
        co_await s.WriteMessage(target.code, target.reply);
        co_return;
    }
    if (!co_await s.ValidateActiveTarget(target.host, target.port)) co_return;
    const std::string established = base::format("Connection established (%d)", target.port);
    if (reuseSame && s.dataConn && s.dataConn->Host() == target.host && s.dataConn->Port() == target.port) {
        co_await s.WriteMessage(200, established);
        co_return;
    }
    auto sock = co_await s.NewActiveSocket(target.host, target.port);
    if (!sock) {
        co_await s.WriteMessage(425, "Data connection failed");
        co_return;
    }
    s.CloseDataConn();
    s.dataConn = std::move(*sock);
    co_await s.WriteMessage(200, established);
}

}  // namespace

Awaitable pasv(Session& s, std::string) {
    const auto ip = parseIP(s.PassiveListenIP());
    if (!ip || !ip->is_v4()) {
        co_await s.WriteMessage(522, "Network protocol not supported, use EPSV");
        co_return;
    }
    auto sock = co_await s.NewPassiveSocket();
    if (!sock) {
        co_await s.WriteMessage(425, "Data connection failed");
        co_return;
    }
    const auto bytes = ip->to_v4().to_bytes();
    const int port = (*sock)->Port();
    co_await s.WriteMessage(227, base::format("Entering Passive Mode (%d,%d,%d,%d,%d,%d)", bytes[0], bytes[1], bytes[2],
                                              bytes[3], port / 256, port % 256));
}

Awaitable epsv(Session& s, std::string) {
    auto sock = co_await s.NewPassiveSocket();
    if (!sock) {
        s.Server().Log().Print(s.ID(), sock.error().message());
        co_await s.WriteMessage(425, "Data connection failed");
        co_return;
    }
    co_await s.WriteMessage(229, base::format("Entering Extended Passive Mode (|||%d|)", (*sock)->Port()));
}

Awaitable port(Session& s, std::string param) { return connectActive(s, parsePORT(param), false); }

Awaitable eprt(Session& s, std::string param) { return connectActive(s, parseEPRT(param), false); }

Awaitable lprt(Session& s, std::string param) { return connectActive(s, parseLPRT(param), true); }

}  // namespace tessaline::ftpserver::handlers
