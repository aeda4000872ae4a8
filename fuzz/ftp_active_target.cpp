// The parameters of PORT, EPRT and LPRT, given any text; each command reads
// the same text.
//
// Invariants: a refusal carries one of the replies these commands give; an
// accepted PORT names an IPv4 address and a port of 0 to 65535 and, written
// back as a PORT parameter, reads back the same; an accepted LPRT has a
// port of 0 to 65535, an accepted EPRT one of 0 to 65536 (the target check
// refuses what is out of range) and, written back with its own delimiter,
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "check.hpp"
#include "ftpserver/netaddr.hpp"
#include "ftpserver/text.hpp"

using tessaline::fuzz::check;
namespace ftp = tessaline::ftpserver;

namespace {

void checkRefusal(const ftp::ActiveTarget& t) {
    const bool known = (t.code == 501 && t.reply == "Syntax error in parameters") ||
                       (t.code == 522 && t.reply.starts_with("Network "));
    check(known, "a refused target carries a reply of the active-mode commands");
    check(t.host.empty() && t.port == 0, "a refused target names nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view param(reinterpret_cast<const char*>(data), size);

    const ftp::ActiveTarget port = ftp::parsePORT(param);
    if (port.code != 0) {
        checkRefusal(port);
    } else {
        const auto ip = ftp::parseIP(port.host);
        check(ip && ip->is_v4(), "PORT names an IPv4 address");
        check(port.port >= 0 && port.port <= 65535, "PORT's port fits 16 bits");
        const auto bytes = ip->to_v4().to_bytes();
        const std::string written = tessaline::base::format("%d,%d,%d,%d,%d,%d", bytes[0], bytes[1], bytes[2],
                                                            bytes[3], port.port / 256, port.port % 256);
        const ftp::ActiveTarget back = ftp::parsePORT(written);
        check(back.code == 0 && back.host == port.host && back.port == port.port, "PORT reads back what it wrote");
    }

    const ftp::ActiveTarget eprt = ftp::parseEPRT(param);
    if (eprt.code != 0) {
        checkRefusal(eprt);
    } else {
        check(eprt.port >= 0 && eprt.port <= 65536, "EPRT's port is bounded");
        // Digits as delimiters would run into the numbers written back.
        const char delimiter = param.front();
        const bool digit = delimiter >= '0' && delimiter <= '9';
        if (!digit && eprt.host.find(delimiter) == std::string::npos && eprt.port < 65536) {
            const std::string d(1, delimiter);
            const std::string written = d + "1" + d + eprt.host + d + std::to_string(eprt.port) + d;
            const ftp::ActiveTarget back = ftp::parseEPRT(written);
            check(back.code == 0 && back.host == eprt.host && back.port == eprt.port, "EPRT reads back what it wrote");
        }
    }

    const ftp::ActiveTarget lprt = ftp::parseLPRT(param);
    if (lprt.code != 0) {
        checkRefusal(lprt);
    } else {
        check(lprt.port >= 0 && lprt.port <= 65535, "LPRT's port fits 16 bits");
        check(!lprt.host.empty(), "LPRT names a host");
    }
    return 0;
}
