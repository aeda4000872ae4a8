// Errors of failed system calls, worded the way the rest of the system quotes
// and matches them: "file does not exist", "file already exists",
// "permission denied", "address already in use", ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::base {

// The text of an errno value, with its kind where callers test one.
Error errnoError(int err);
// "context: text", wrapping errnoError(err), for example
// sysError("listen tcp 127.0.0.1:2121: bind", EADDRINUSE).
Error sysError(std::string_view context, int err);
// host and port as "host:port", IPv6 literals in brackets.
std::string joinHostPort(std::string_view host, int port);

// The errors of operations on closed objects.
Error errClosedConnection();  // "use of closed network connection"
Error errFileClosed();        // "file already closed"

}  // namespace tessaline::base
