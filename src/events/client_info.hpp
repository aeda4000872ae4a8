// Who is on the other end of a WebSocket client of the event stream.
#pragma once

#include <string>

namespace tessaline::events {

struct ClientInfo {
    std::string User;
    bool IsAdmin = false;
    std::string Protocol;
    std::string RemoteIP;
};

}  // namespace tessaline::events
