// A bare HTTP/1.1 client over a plain or TLS socket, for tests that need to
// send exactly the bytes they choose (malformed, partial or oversized
// requests) and see exactly what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::testsupport {

struct HttpResponse {
    int status = 0;  // 0 when the connection ended (or went quiet) without an answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, ignoring case.
    std::optional<std::string> header(std::string_view name) const {
        const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
        for (const auto& [key, value] : headers) {
            if (key.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
            if (same) return value;
        }
        return std::nullopt;
    }
};

// "Basic " and the base64 of "user:password".
inline std::string basicAuth(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<size_t>(n));
    return "Basic " + encoded;
}

// A request's text; Host and Content-Length are added unless given.
inline std::string requestText(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool host = false, length = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        host = host || name == "Host";
        length = length || name == "Content-Length" || name == "Transfer-Encoding";
    }
    if (!host) text += "Host: 127.0.0.1\r\n";
    if (!length && (!body.empty() || method == "POST" || method == "PUT"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// One connection to 127.0.0.1:port. Every read gives up after `quiet` of
// silence, so a test that waits for an answer that never comes fails
// instead of hanging.
class HttpConnection {
public:
    explicit HttpConnection(int port, bool tls = false, int quietSeconds = 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval quiet{quietSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (connected_ && tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            connected_ = SSL_connect(ssl_) == 1;
        }
    }
    ~HttpConnection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                              : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads one answer: status line, headers, then Content-Length bytes of
    // body (none for a HEAD request).
    HttpResponse read(bool headRequest = false) {
        HttpResponse response;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return response;
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        response.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const size_t length = lineEnd == std::string::npos ? std::string::npos : lineEnd - start;
            const std::string line = head.substr(start, length);
            const size_t colon = line.find(':');
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
            response.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
        }
        const size_t length =
            headRequest || response.status == 101 ? 0 : std::stoul(response.header("Content-Length").value_or("0"));
        while (pending_.size() < length)
            if (!receive()) return HttpResponse{};
        response.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return response;
    }

    // Bytes that arrived after the last answer read (a WebSocket frame, say).
    std::string readSome() {
        if (pending_.empty()) receive();
        return std::exchange(pending_, "");
    }

    // True once the server has closed the connection; false when it stays
    // quiet and open.
    bool waitClosed() {
        for (;;) {
            char buf[4096];
            const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            const bool quiet = errno == EAGAIN || errno == EWOULDBLOCK;
            if (ssl_ == nullptr) return !quiet;
            const int error = SSL_get_error(ssl_, static_cast<int>(n));
            return error != SSL_ERROR_WANT_READ && !(error == SSL_ERROR_SYSCALL && quiet);
        }
    }

private:
    bool receive() {
        char buf[16384];
        const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    std::string pending_;
};

// One request on a connection of its own.
inline HttpResponse httpRequest(int port, const std::string& text, bool tls = false) {
    HttpConnection connection(port, tls);
    if (!connection.connected() || !connection.send(text)) return {};
    return connection.read(text.starts_with("HEAD "));
}

}  // namespace tessaline::testsupport
