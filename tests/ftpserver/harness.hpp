// A running FTP server over a temporary folder, and a line-level client
// over a raw socket, for the engine's protocol tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/syserr.hpp"
#include "ftpserver/server.hpp"
#include "ftpserver/session.hpp"
#include "support/files.hpp"

namespace tessaline::ftpserver::testing {

namespace fs = std::filesystem;

inline base::Error errnoOf(int e) { return base::errnoError(e); }

// Storage over a real folder; client paths are taken below it as they are
// (the tests use well-behaved paths).
class FolderDriver : public Driver {
public:
    // Downloads open and read without a blocking thread too (GetFileNow,
    // ReadNow), as the service's own driver does when the page cache holds
    // the file; ReadNow then serves this many bytes of a file at most, and
    // would wait for the rest. Unset: they never do.
    std::optional<size_t> ServedNow;
    std::atomic<int> OpenedNow{0};
    explicit FolderDriver(fs::path root_) : root(std::move(root_)) {}

    fs::path real(const std::string& path) const { return root / path.substr(1); }

    base::Error DeleteDir(Context&, const std::string& path) override {
        if (::rmdir(real(path).c_str()) != 0) return errnoOf(errno);
        return {};
    }
    base::Error DeleteFile(Context&, const std::string& path) override {
        if (::unlink(real(path).c_str()) != 0) return errnoOf(errno);
        return {};
    }
    base::Result<OpenedFile> GetFile(Context&, const std::string& path, int64_t offset) override {
        const int fd = ::open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::fail(errnoOf(errno));
        struct stat st {};
        ::fstat(fd, &st);
        ::lseek(fd, offset, SEEK_SET);
        return OpenedFile{st.st_size, std::make_unique<fdReader>(fd, std::nullopt)};
    }
    base::Result<OpenedFile> GetFileNow(Context& ctx, const std::string& path, int64_t offset) override {
        if (!ServedNow) return base::fail(base::Error("would wait"));
        auto opened = GetFile(ctx, path, offset);
        if (!opened) return opened;
        ++OpenedNow;
        return OpenedFile{opened->Size, std::make_unique<fdReader>(opened->Reader, ServedNow)};
    }
    base::Error ListDir(Context& ctx, const std::string& path,
                        const std::function<base::Error(const FileInfo&)>& entry) override {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(real(path), ec)) names.push_back(e.path().filename());
        if (ec) return base::Error(ec.message());
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            auto info = Stat(ctx, path == "/" ? "/" + name : path + "/" + name);
            if (!info) return info.error();
            if (base::Error err = entry(*info)) return err;
        }
        return {};
    }
    base::Error MakeDir(Context&, const std::string& path) override {
        if (::mkdir(real(path).c_str(), 0750) != 0) return errnoOf(errno);
        return {};
    }
    PutOutcome PutFile(Context& ctx, const std::string& path, UploadReader& data, int64_t offset) override {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (ctx.Cmd == "APPE" && offset < 0) flags |= O_APPEND;
        if (ctx.Cmd == "STOR" && offset < 0) flags |= O_TRUNC;
        const int fd = ::open(real(path).c_str(), flags, 0640);
        if (fd < 0) return {0, errnoOf(errno)};
        if (offset > 0) ::lseek(fd, offset, SEEK_SET);
        PutOutcome out;
        std::vector<char> buf(256 * 1024);
        for (;;) {
            const auto chunk = data.Read(buf);
            if (chunk.n > 0 && ::write(fd, buf.data(), chunk.n) != static_cast<ssize_t>(chunk.n)) {
                out.Error = errnoOf(errno);
                break;
            }
            out.Written += static_cast<int64_t>(chunk.n);
            if (chunk.error) {
                out.Error = chunk.error;
                break;
            }
            if (chunk.end) break;
        }
        ::close(fd);
        return out;
    }
    base::Error Rename(Context&, const std::string& from, const std::string& to) override {
        if (from.empty()) return base::Error("rename: no source given");
        if (::rename(real(from).c_str(), real(to).c_str()) != 0) return errnoOf(errno);
        return {};
    }
    base::Result<FileInfo> Stat(Context&, const std::string& path) override {
        struct stat st {};
        if (::stat(real(path).c_str(), &st) != 0) return base::fail(errnoOf(errno));
        FileInfo info;
        info.Name = path == "/" ? "/" : fs::path(path).filename().string();
        info.Size = st.st_size;
        info.Mode = st.st_mode & 0777;
        info.IsDir = S_ISDIR(st.st_mode);
        info.ModTime = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
        return info;
    }

private:
    class fdReader final : public DownloadReader {
    public:
        fdReader(int fd_, std::optional<size_t> servedNow_) : fd(fd_), servedNow(servedNow_) {}
        fdReader(std::unique_ptr<DownloadReader>& opened, std::optional<size_t> servedNow_)
            : fdReader(std::exchange(static_cast<fdReader&>(*opened).fd, -1), servedNow_) {}
        ~fdReader() override {
            if (fd >= 0) ::close(fd);
        }
        base::Result<size_t> Read(std::span<char> buffer) override {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) return base::fail(errnoOf(errno));
            return static_cast<size_t>(n);
        }
        base::Result<size_t> ReadNow(std::span<char> buffer) override {
            if (!servedNow || *servedNow == 0) return base::fail(base::Error("would wait"));
            auto got = Read(buffer.first(std::min(buffer.size(), *servedNow)));
            if (got) *servedNow -= *got;
            return got;
        }
        base::Error Close() override {
            ::close(fd);
            fd = -1;
            return {};
        }

    private:
        int fd;
        std::optional<size_t> servedNow;  // what ReadNow may still serve
    };

    fs::path root;
};

// One account: alice / secret.
class OneUserAuth : public Auth {
public:
    base::Result<bool> CheckPasswd(Context&, const std::string& user, const std::string& password) override {
        if (user == "blocked") return base::fail(base::Error("ip blocked"));
        return user == "alice" && password == "secret";
    }
};

// Keeps every protocol log line and lets a test wait for one.
class RecordingLogger : public Logger {
public:
    void Print(std::string_view id, std::string_view message) override { add(std::string(id) + "  " + std::string(message)); }
    void PrintCommand(std::string_view id, std::string_view command, std::string_view param) override {
        add(std::string(id) + " > " + std::string(command) + " " + std::string(param));
    }
    void PrintResponse(std::string_view id, int code, std::string_view message) override {
        add(std::string(id) + " < " + std::to_string(code) + " " + std::string(message));
    }
    bool contains(std::string_view fragment) {
        std::lock_guard lock(mu);
        for (const auto& l : lines)
            if (l.find(fragment) != std::string::npos) return true;
        return false;
    }
    // Blocks until a line holds `fragment` (the test's own time limit ends
    // a wait that never comes true).
    void waitFor(std::string_view fragment) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
            for (const auto& l : lines)
                if (l.find(fragment) != std::string::npos) return true;
            return false;
        });
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

// A throwaway self-signed certificate and key in `dir`.
inline std::pair<std::string, std::string> makeCertificate(const fs::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    const std::string certPath = dir / "cert.pem";
    const std::string keyPath = dir / "key.pem";
    FILE* f = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {certPath, keyPath};
}

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ftpserver-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

using testsupport::readFile;
using testsupport::writeFile;

// Serves what a TCPListener accepts and remembers the server's end of each
// connection, without keeping it open, for tests that look at its socket.
class WatchedListener final : public Listener {
public:
    explicit WatchedListener(std::shared_ptr<TCPListener> inner_) : inner(std::move(inner_)) {}
    boost::asio::awaitable<base::Result<ConnPtr>> Accept() override {
        auto conn = co_await inner->Accept();
        if (conn) {
            std::lock_guard lock(mu);
            accepted.push_back(*conn);
        }
        co_return conn;
    }
    base::Error Close() override { return inner->Close(); }
    // The n-th accepted connection while it is open.
    ConnPtr Accepted(size_t n) {
        std::lock_guard lock(mu);
        return n < accepted.size() ? accepted[n].lock() : nullptr;
    }

private:
    const std::shared_ptr<TCPListener> inner;
    std::mutex mu;
    std::vector<std::weak_ptr<Conn>> accepted;
};

// A server over a temporary folder on 127.0.0.1, served by two I/O threads.
class ServerFixture {
public:
    explicit ServerFixture(const std::function<void(Options&)>& tune = {}, std::string host = "127.0.0.1") {
        root = dir.path / "root";
        fs::create_directory(root);
        Options o;
        o.Driver = std::make_shared<FolderDriver>(root);
        o.Auth = std::make_shared<OneUserAuth>();
        o.Perm = std::make_shared<SimplePerm>("owner", "group");
        o.Logger = log;
        if (tune) tune(o);
        auto s = Server::New(std::move(o));
        if (!s) throw std::runtime_error(s.error().message());
        server = *s;
        auto l = TCPListener::Listen(io.get_executor(), host, 0);
        if (!l) throw std::runtime_error(l.error().message());
        port = (*l)->Port();
        listener = std::make_shared<WatchedListener>(*l);
        boost::asio::co_spawn(
            io.get_executor(),
            [this]() -> boost::asio::awaitable<void> {
                const base::Error err = co_await server->Serve(listener);
                std::lock_guard lock(mu);
                serveResult = err.message();
                served = true;
                cv.notify_all();
            },
            boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ServerFixture() {
        (void)server->Shutdown();
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return served; });
        }
        server->Wait();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    std::string serveResult;

    TempDir dir;
    fs::path root;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<Server> server;
    std::shared_ptr<WatchedListener> listener;
    int port = 0;

    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    std::vector<std::thread> threads;
};

struct Reply {
    int code = 0;
    std::string text;  // everything after the code of the first line, with the other lines
};

// The tests' TLS client settings: any certificate (they are throwaway).
inline SSL_CTX* clientTLS() {
    static SSL_CTX* const ctx = [] {
        // The library writes with write(2): a server that has closed must
        // fail the write, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

// A client's end of one connection, plain or TLS: the TLS handshake runs
// when it is made over `tls`.
class ClientConn {
public:
    ClientConn() = default;
    ClientConn(int fd_, SSL_CTX* tls) : fd(fd_) {
        if (fd < 0 || tls == nullptr) return;
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
            ::close(fd);
            fd = -1;
        }
    }
    ClientConn(ClientConn&& o) noexcept : fd(std::exchange(o.fd, -1)), ssl(std::exchange(o.ssl, nullptr)) {}
    ClientConn& operator=(ClientConn&& o) noexcept {
        close();
        fd = std::exchange(o.fd, -1);
        ssl = std::exchange(o.ssl, nullptr);
        return *this;
    }
    ~ClientConn() { close(); }

    bool ok() const { return fd >= 0; }
    // Some bytes; 0 at the end (over TLS, the server's close_notify), -1 on
    // failure.
    ssize_t recvSome(char* buf, size_t len) {
        if (!ssl) return ::recv(fd, buf, len, 0);
        size_t n = 0;
        if (SSL_read_ex(ssl, buf, len, &n) == 1) return static_cast<ssize_t>(n);
        return SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    // False when not all of `bytes` went.
    bool sendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t n = 0;
            if (ssl) {
                if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) != 1) return false;
            } else {
                const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;
                n = static_cast<size_t>(sent);
            }
            bytes.remove_prefix(n);
        }
        return true;
    }
    // Everything until the server ends the stream; then the connection
    // closes.
    std::string readAll() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = recvSome(buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close();
        return out;
    }
    // Closes without close_notify, as a connection cut off would.
    void drop() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // An orderly end: close_notify over TLS, then the socket closes.
    void close() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd = -1;
    SSL* ssl = nullptr;
};

// A blocking client over a raw socket. Every receive gives up after 20
// seconds so that a broken server fails the test instead of hanging it.
class RawClient {
public:
    RawClient(const std::string& host, int port, int family = AF_INET) { fd = connectTo(host, port, family); }
    ~RawClient() { close(); }
    void close() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    static int connectTo(const std::string& host, int port, int family = AF_INET, const std::string& bindHost = "") {
        const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (family == AF_INET) {
            if (!bindHost.empty()) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                ::inet_pton(AF_INET, bindHost.c_str(), &local.sin_addr);
                ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                return -1;
            }
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                return -1;
            }
        }
        return s;
    }

    void sendRaw(const std::string& bytes) {
        if (ssl) {
            size_t n = 0;
            SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
            return;
        }
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void send(const std::string& line) { sendRaw(line + "\r\n"); }

    // One line with its line end; empty at the end of the stream.
    std::string readLine() {
        for (;;) {
            const size_t nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered.substr(0, nl + 1);
                buffered.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            size_t got = 0;
            const ssize_t n = ssl ? (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1 ? static_cast<ssize_t>(got) : 0)
                                  : ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                std::string rest = std::move(buffered);
                buffered.clear();
                return rest;
            }
            buffered.append(buf, static_cast<size_t>(n));
        }
    }

    // One reply, single or multi-line; code 0 when the connection ended.
    Reply reply() {
        Reply r;
        std::string line = readLine();
        if (line.size() < 4) return r;
        r.code = std::stoi(line.substr(0, 3));
        r.text = trimEnd(line.substr(4));
        if (line[3] != '-') return r;
        const std::string end = line.substr(0, 3) + " ";
        for (;;) {
            line = readLine();
            if (line.empty()) return r;
            if (line.rfind(end, 0) == 0) return r;
            r.text += "\n" + trimEnd(line);
        }
    }
    Reply command(const std::string& line) {
        send(line);
        return reply();
    }
    // True once the server has closed the connection (nothing more comes).
    bool closedByServer() {
        char c;
        return buffered.empty() && ::recv(fd, &c, 1, 0) == 0;
    }
    void login() {
        EXPECT_EQ(command("USER alice").code, 331);
        EXPECT_EQ(command("PASS secret").code, 230);
    }
    struct PassiveAddress {
        std::string host;
        int port = 0;
    };
    // PASV and the address it announces (port 0 when the reply is not 227).
    PassiveAddress passive() {
        const Reply r = command("PASV");
        EXPECT_EQ(r.code, 227) << r.text;
        int b[6] = {};
        if (std::sscanf(r.text.c_str(), "Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &b[0], &b[1], &b[2], &b[3], &b[4],
                        &b[5]) != 6)
            return {};
        return {std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]),
                b[4] * 256 + b[5]};
    }
    // PASV and a connection to the announced port.
    int openPassive() {
        const PassiveAddress a = passive();
        return connectTo(a.host, a.port);
    }
    // AUTH TLS and the handshake with the client settings `tls`, then
    // protected data connections (PBSZ, PROT P); false when the server
    // refused.
    bool startTLS(SSL_CTX* tls = clientTLS()) {
        if (command("AUTH TLS").code != 234) return false;
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return false;
        return command("PBSZ 0").code == 200 && command("PROT P").code == 200;
    }
    // PASV and a data connection to the announced port, TLS with the
    // client settings `tls` when the control connection is.
    ClientConn openData(SSL_CTX* tls = clientTLS()) { return ClientConn(openPassive(), ssl ? tls : nullptr); }

    int fd = -1;
    SSL* ssl = nullptr;  // after startTLS

private:
    static std::string trimEnd(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string buffered;
};

// Everything until the peer closes; then `fd` is closed.
inline std::string readAll(int fd) { return ClientConn(fd, nullptr).readAll(); }

// All of `bytes`, then `fd` is closed.
inline void sendAll(int fd, const std::string& bytes) { ClientConn(fd, nullptr).sendAll(bytes); }

}  // namespace tessaline::ftpserver::testing
