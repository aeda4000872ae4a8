#include "base/listen.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.hpp"

namespace tessaline::base {
namespace {

std::string addressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return joinHostPort(host, port);
}

}  // namespace

Result<Listener> listenTCP(std::string_view hostView, int port) {
    const std::string host(hostView);
    const std::string shown = "listen tcp " + joinHostPort(host, port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return fail(Error("listen tcp: lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : gai_strerror(rc))));

    Error last;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const std::string addr = addressText(ai->ai_addr);
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = sysError("listen tcp " + addr + ": socket", errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            last = sysError("listen tcp " + addr + ": bind", errno);
            ::close(fd);
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            last = sysError("listen tcp " + addr + ": listen", errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        freeaddrinfo(found);
        Listener l;
        l.fd = fd;
        l.addr = addressText(reinterpret_cast<sockaddr*>(&bound));
        l.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        return l;
    }
    freeaddrinfo(found);
    return fail(last ? last : Error(shown + ": no address"));
}

}  // namespace tessaline::base
