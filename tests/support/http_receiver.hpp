// An HTTP/1.1 receiver on a loopback address for client tests, over plain
// TCP or TLS: one thread per connection, keep-alive, request bodies framed
// by Content-Length. Every request is recorded with the number of the
// connection it came on, and the test's handler chooses each reply.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::testsupport {

class HttpReceiver {
public:
    struct Request {
        int connection = 0;  // 1 for the first connection accepted, and so on
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names as sent
        std::string body;

        // The value of the first header of that name (ignoring case).
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [key, value] : headers) {
                auto same = [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                };
                if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), same)) return value;
            }
            return std::nullopt;
        }
    };

    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool hang = false;           // never answer; wait for the client to go away
        bool closeAfter = false;     // close the connection after answering, without saying so
        size_t holdUntilRequests = 0;  // answer once this many requests have arrived in all
        size_t announcedLength = 0;    // when longer than the body: send the body, then wait for the client to go
    };

    using Handler = std::function<Reply(const Request&)>;

    struct TLSIdentity {
        std::string certificatePEM;
        std::string keyPEM;
    };

    explicit HttpReceiver(Handler handler, const TLSIdentity* tls = nullptr, const char* address = "127.0.0.1")
        : handler_(std::move(handler)) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that goes away mid-reply must not end the test
        if (tls) setUpTLS(*tls);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &where.sin_addr);
        socklen_t length = sizeof where;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
            ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&where), &length) != 0)
            throw std::runtime_error("receiver cannot listen");
        port_ = ntohs(where.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("receiver cannot make its pipe");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~HttpReceiver() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        (void)::write(wake_[1], "x", 1);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        if (tls_) SSL_CTX_free(tls_);
    }

    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    int port() const { return port_; }

    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int connectionsAccepted() const {
        std::lock_guard lock(mu_);
        return accepted_;
    }
    // Connections that have ended, by either side.
    int connectionsClosed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    bool waitForRequests(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }
    bool waitForClosed(int count, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
    }

private:
    void setUpTLS(const TLSIdentity& identity) {
        tls_ = SSL_CTX_new(TLS_server_method());
        const std::string& pem = identity.certificatePEM;
        BIO* certBio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        BIO* keyBio = BIO_new_mem_buf(identity.keyPEM.data(), static_cast<int>(identity.keyPEM.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        const bool ok = tls_ && cert && key && SSL_CTX_use_certificate(tls_, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
        if (!ok) throw std::runtime_error("receiver cannot load its certificate");
    }

    void acceptLoop() {
        for (;;) {
            pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN)) return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            const int number = ++accepted_;
            connections_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    // One connection's byte stream, over TLS or not.
    struct Channel {
        int fd;
        SSL* ssl = nullptr;

        long read(char* buf, size_t size) {
            if (ssl) return SSL_read(ssl, buf, static_cast<int>(size));
            return ::recv(fd, buf, size, 0);
        }
        bool writeAll(std::string_view data) {
            while (!data.empty()) {
                const long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                data.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        }
    };

    void serve(int fd, int number) {
        Channel channel{fd};
        if (tls_) {
            channel.ssl = SSL_new(tls_);
            SSL_set_fd(channel.ssl, fd);
            if (SSL_accept(channel.ssl) != 1) ERR_clear_error();
            else serveRequests(channel, number);
            SSL_free(channel.ssl);
        } else {
            serveRequests(channel, number);
        }
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        ::close(fd);
        ++closed_;
        changed_.notify_all();
    }

    void serveRequests(Channel& channel, int number) {
        std::string pending;
        char buf[16384];
        for (;;) {
            size_t headEnd;
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                const long n = channel.read(buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<size_t>(n));
            }
            Request request = parseHead(pending.substr(0, headEnd));
            request.connection = number;
            pending.erase(0, headEnd + 4);
            const size_t length = std::stoul(request.header("Content-Length").value_or("0"));
            while (pending.size() < length) {
                const long n = channel.read(buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<size_t>(n));
            }
            request.body = pending.substr(0, length);
            pending.erase(0, length);

            const Reply reply = handler_(request);
            {
                std::unique_lock lock(mu_);
                requests_.push_back(std::move(request));
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopping_ || requests_.size() >= reply.holdUntilRequests; });
            }
            if (reply.hang) {
                while (channel.read(buf, sizeof buf) > 0) {
                }
                return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            out += "Content-Length: " + std::to_string(std::max(reply.body.size(), reply.announcedLength)) + "\r\n\r\n";
            out += reply.body;
            if (!channel.writeAll(out) || reply.closeAfter) return;
            if (reply.announcedLength > reply.body.size()) {
                while (channel.read(buf, sizeof buf) > 0) {
                }
                return;
            }
        }
    }

    static Request parseHead(const std::string& head) {
        Request request;
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t space1 = first.find(' ');
        const size_t space2 = first.find(' ', space1 + 1);
        request.method = first.substr(0, space1);
        request.target = first.substr(space1 + 1, space2 - space1 - 1);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const size_t count = lineEnd == std::string::npos ? std::string::npos : lineEnd - start;
            const std::string line = head.substr(start, count);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         valueStart == std::string::npos ? "" : line.substr(valueStart));
        }
        return request;
    }

    Handler handler_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
    std::vector<int> open_;
    std::vector<Request> requests_;
    int accepted_ = 0;
    int closed_ = 0;
};

}  // namespace tessaline::testsupport
