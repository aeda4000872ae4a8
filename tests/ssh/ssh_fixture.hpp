// A server connection on a loopback port, run on its own thread, and libssh
// clients to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/listen.hpp"
#include "cert/hostkeys.hpp"
#include "ssh/connection.hpp"
#include "ssh/server.hpp"

namespace tessaline::ssh::testing {

inline cert::HostKey ed25519Key() {
    ssh_key key = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    return cert::HostKey(key);
}

inline ServerSettings passwordSettings(std::string password) {
    ServerSettings settings;
    settings.Software = "Tessaline";
    settings.Banner = "Hello there.\n";
    settings.MaxAuthTries = 3;
    settings.CheckPassword = [password](const std::string&, const std::string& given, const std::string&) {
        return given == password ? base::Error() : base::Error("invalid credentials");
    };
    return settings;
}

// Accepts one connection on a loopback port and runs it on a thread:
// handshake, then Serve with the handler `makeHandler` returns.
class OneConnectionServer {
public:
    OneConnectionServer(ServerSettings settings, std::function<std::unique_ptr<ConnectionHandler>(Connection&)> makeHandler,
                        Clock::duration handshakeLimit = std::chrono::seconds(20)) {
        auto server = Server::New(std::move(settings));
        if (!server) throw std::runtime_error(server.error().message());
        server_ = *server;
        if (auto err = server_->AddHostKey(ed25519Key())) throw std::runtime_error(err.message());
        auto listener = base::listenTCP("127.0.0.1", 0);
        if (!listener) throw std::runtime_error(listener.error().message());
        listenFd_ = listener->fd;
        port_ = listener->port;
        thread_ = std::thread([this, makeHandler = std::move(makeHandler), handshakeLimit] {
            pollfd p{listenFd_, POLLIN, 0};
            ::poll(&p, 1, 30000);
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                accepted_.set_value(nullptr);
                return;
            }
            auto conn = server_->Accept(fd, "127.0.0.1");
            int noDelay = 0;
            socklen_t size = sizeof noDelay;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0) noDelay_ = noDelay != 0;
            if (!conn) {
                accepted_.set_value(nullptr);
                handshakeError_ = conn.error();
                return;
            }
            accepted_.set_value((*conn)->GetInterrupt());
            handshakeError_ = (*conn)->Handshake(Clock::now() + handshakeLimit);
            if (handshakeError_) return;
            user_ = (*conn)->User();
            auto handler = makeHandler(**conn);
            try {
                (*conn)->Serve(*handler);
            } catch (const std::exception& e) {
                serveFailure_ = e.what();
            }
        });
        interrupt_ = accepted_.get_future().share();
    }
    ~OneConnectionServer() {
        if (interrupt_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && interrupt_.get())
            interrupt_.get()->Shutdown();
        join();
        ::close(listenFd_);
    }

    int port() const { return port_; }
    // The connection's interrupt; waits for the accept.
    std::shared_ptr<Interrupt> interrupt() const { return interrupt_.get(); }
    // Waits for the connection to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const base::Error& handshakeError() const { return handshakeError_; }
    const std::string& user() const { return user_; }
    const std::string& serveFailure() const { return serveFailure_; }
    // The accepted socket sends small packets at once; read after join.
    bool noDelay() const { return noDelay_; }

private:
    std::shared_ptr<Server> server_;
    int listenFd_ = -1;
    int port_ = 0;
    std::promise<std::shared_ptr<Interrupt>> accepted_;
    std::shared_future<std::shared_ptr<Interrupt>> interrupt_;
    std::thread thread_;
    base::Error handshakeError_;
    std::string user_;
    std::string serveFailure_;
    bool noDelay_ = false;
};

// A libssh client connected to the port (host key not checked), not yet
// signed in.
inline SessionPtr connectClient(int port, const std::string& user) {
    initLibrary();
    SessionPtr s(ssh_new());
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
    ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
    const bool no = false;
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(s.get()) != SSH_OK) ADD_FAILURE() << "connect: " << ssh_get_error(s.get());
    return s;
}

inline SessionPtr signedInClient(int port, const std::string& user, const std::string& password) {
    SessionPtr s = connectClient(port, user);
    EXPECT_EQ(ssh_userauth_password(s.get(), nullptr, password.c_str()), SSH_AUTH_SUCCESS) << ssh_get_error(s.get());
    return s;
}

struct ChannelFree {
    void operator()(ssh_channel c) const {
        ssh_channel_close(c);
        ssh_channel_free(c);
    }
};
using ClientChannel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;

inline ClientChannel openSession(ssh_session s) {
    ClientChannel c(ssh_channel_new(s));
    if (ssh_channel_open_session(c.get()) != SSH_OK) return nullptr;
    return c;
}

// Reads the channel to its end.
inline std::string readAll(ssh_channel c) {
    std::string out;
    char buf[65536];
    for (;;) {
        const int n = ssh_channel_read(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Waits until the peer closes the socket, discarding what arrives.
inline bool waitForClose(int fd, int timeoutMs = 30000) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

}  // namespace tessaline::ssh::testing
