#include "base/syserr.hpp"

#include <cerrno>
#include <cstring>

namespace tessaline::base {

Error errnoError(int err) {
    switch (err) {
        case ENOENT: return Error("file does not exist", kNotExist);
        case EEXIST: return Error("file already exists", kExist);
        case EACCES:
        case EPERM: return Error("permission denied", kPermission);
        case EADDRINUSE: return Error("address already in use", kAddrInUse);
        case ETIMEDOUT: return Error("i/o timeout", kTimeout);
        case ECANCELED: return Error("operation canceled", kCanceled);
        case ENOTEMPTY: return Error("directory not empty");
        default: break;
    }
    char buf[256];
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error(std::move(text));
}

Error sysError(std::string_view context, int err) {
    Error inner = errnoError(err);
    return Error::wrapping(std::string(context) + ": " + inner.message(), inner);
}

std::string joinHostPort(std::string_view host, int port) {
    std::string h(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

Error errClosedConnection() { return Error("use of closed network connection", kClosed); }
Error errFileClosed() { return Error("file already closed", kClosed); }

}  // namespace tessaline::base
