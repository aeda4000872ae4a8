// Listening TCP sockets with the error wording the rest of the system
// matches on: "listen tcp 127.0.0.1:2121: bind: address already in use".
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::base {

struct Listener {
    int fd = -1;       // close-on-exec, non-blocking, listening
    std::string addr;  // the bound address as host:port (IPv6 in brackets)
    int port = 0;      // the bound port (useful when 0 was asked for)
};

// Binds and listens on host:port. An empty host or "0.0.0.0" binds every IPv4
// interface, "::" every interface. Names are resolved; the first address
// that binds wins.
Result<Listener> listenTCP(std::string_view host, int port);

}  // namespace tessaline::base
