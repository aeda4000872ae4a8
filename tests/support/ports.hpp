// A loopback port that was free a moment ago, for a server that insists on
// binding it itself.
#pragma once

#include <unistd.h>

#include <stdexcept>

#include "base/listen.hpp"

namespace tessaline::testsupport {

inline int freePort() {
    auto probe = base::listenTCP("127.0.0.1", 0);
    if (!probe) throw std::runtime_error(probe.error().message());
    ::close(probe->fd);
    return probe->port;
}

}  // namespace tessaline::testsupport
