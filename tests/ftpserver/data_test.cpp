// Data connections over raw sockets: passive and active preparation, the
// address rules, and the transfer commands' use of the data connection.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <latch>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "harness.hpp"

namespace tessaline::ftpserver::testing {
namespace {

// A listening socket on 127.0.0.1 standing in for a client in active mode.
struct ActiveListener {
    ActiveListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ActiveListener() { ::close(fd); }
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    int fd;
    int port;
};

TEST(DataConnection, TransferCommandsNeedOne) {
    ServerFixture f;
    writeFile(f.root / "a.txt", "hello");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    for (const char* line : {"LIST", "NLST", "MLSD", "RETR a.txt", "STOR b.txt", "APPE b.txt"}) {
        const Reply r = c.command(line);
        EXPECT_EQ(r.code, 425) << line;
        EXPECT_EQ(r.text, "Use PORT or PASV first") << line;
    }
    EXPECT_FALSE(fs::exists(f.root / "b.txt"));
}

// Plain FTP and FTPS with protected data, for the transfer tests that run
// over both.
struct Mode {
    const char* name;
    bool tls;
};
constexpr Mode kModes[] = {{"FTP", false}, {"FTPS", true}};

void serveMode(Options& o, const Mode& mode) {
    if (!mode.tls) return;
    static const TempDir keys;
    static const auto certs = makeCertificate(keys.path);
    o.TLS = o.ExplicitFTPS = true;
    o.CertFile = certs.first;
    o.KeyFile = certs.second;
}

// Greeting, TLS in that mode, and sign-in.
void signIn(RawClient& c, const Mode& mode) {
    c.reply();
    if (mode.tls) {
        ASSERT_TRUE(c.startTLS());
    }
    c.login();
}

TEST(DataConnection, PassiveDownloadAndUploadAreByteExact) {
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 31 + i / 7) % 256);
    for (const Mode& mode : kModes) {
        {
            SCOPED_TRACE(mode.name);
            ServerFixture f([&](Options& o) {
                serveMode(o, mode);
            });
            writeFile(f.root / "blob.bin", content);
            RawClient c("127.0.0.1", f.port);
            signIn(c, mode);
            EXPECT_EQ(c.command("TYPE A").code, 200);  // every transfer is binary anyway

            ClientConn data = c.openData();
            ASSERT_TRUE(data.ok());
            Reply r = c.command("RETR blob.bin");
            EXPECT_EQ(r.code, 150);
            EXPECT_EQ(r.text, "Data transfer starting 300000 bytes");
            EXPECT_EQ(data.readAll(), content);
            r = c.reply();
            EXPECT_EQ(r.code, 226);
            EXPECT_EQ(r.text, "Closing data connection, sent 300000 bytes");

            data = c.openData();
            ASSERT_TRUE(data.ok());
            EXPECT_EQ(c.command("STOR copy.bin").code, 150);
            EXPECT_TRUE(data.sendAll(content));
            data.close();
            r = c.reply();
            EXPECT_EQ(r.code, 226);
            EXPECT_EQ(r.text, "OK, received 300000 bytes");
            EXPECT_EQ(readFile(f.root / "copy.bin"), content);
        }
    }
}

// The key exchange of the control and the data connections uses X25519 or
// P-256, whichever group the client lists first (and so sent a key share
// for): P-384 and P-521 cost a millisecond of each end's time per
// handshake.
TEST(DataConnection, TLSKeyExchangeTakesAFastGroupTheClientSupports) {
    struct Case {
        const char* clientGroups;
        int expected;
    };
    constexpr Case kCases[] = {
        {"P-384:P-521:P-256:X25519", NID_X25519},
        {"P-521:P-384:P-256", NID_X9_62_prime256v1},
        {"P-256:X25519", NID_X9_62_prime256v1},
        {"X25519", NID_X25519},
    };
    ServerFixture f([](Options& o) { serveMode(o, kModes[1]); });
    writeFile(f.root / "a.txt", "hello");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.clientGroups);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
        ASSERT_EQ(SSL_CTX_set1_groups_list(tls.get(), c.clientGroups), 1);
        RawClient client("127.0.0.1", f.port);
        client.reply();
        ASSERT_TRUE(client.startTLS(tls.get()));
        EXPECT_EQ(SSL_get_negotiated_group(client.ssl), c.expected);
        client.login();
        ClientConn data = client.openData(tls.get());
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(client.command("RETR a.txt").code, 150);
        EXPECT_EQ(SSL_get_negotiated_group(data.ssl), c.expected);
        EXPECT_EQ(data.readAll(), "hello");
        EXPECT_EQ(client.reply().code, 226);
    }
}

// Downloads that open without a blocking thread and whose bytes the page
// cache holds in whole or in part: what the cache lacks, or what is beyond
// a small file, comes from the blocking thread, continuing where the cache
// left off. The client may connect before the RETR, as most do, or only
// once the 150 has come.
TEST(DataConnection, DownloadsServedWithoutABlockingThreadAreByteExact) {
    struct Cache {
        const char* name;
        size_t served;
    };
    constexpr Cache kCaches[] = {{"all cached", SIZE_MAX}, {"1000 bytes cached", 1000}};
    for (const Mode& mode : kModes) {
        for (const Cache& cache : kCaches) {
            SCOPED_TRACE(std::string(mode.name) + ", " + cache.name);
            ServerFixture f([&](Options& o) {
                serveMode(o, mode);
                std::static_pointer_cast<FolderDriver>(o.Driver)->ServedNow = cache.served;
            });
            RawClient c("127.0.0.1", f.port);
            signIn(c, mode);
            int opened = 0;
            for (const size_t size : {size_t{0}, size_t{10}, size_t{5000}, size_t{70000}}) {
                for (const bool connectsLate : {false, true}) {
                    SCOPED_TRACE(std::to_string(size) + " bytes" +
                                 (connectsLate ? ", connecting after the 150" : ""));
                    std::string content(size, '\0');
                    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 251) % 256);
                    writeFile(f.root / "f.bin", content);
                    ClientConn data(-1, nullptr);
                    const RawClient::PassiveAddress passive = c.passive();
                    const auto connect = [&] {
                        data = ClientConn(RawClient::connectTo(passive.host, passive.port), c.ssl ? clientTLS() : nullptr);
                    };
                    if (!connectsLate) connect();
                    Reply r = c.command("RETR f.bin");
                    EXPECT_EQ(r.code, 150);
                    EXPECT_EQ(r.text, "Data transfer starting " + std::to_string(size) + " bytes");
                    if (connectsLate) connect();
                    ASSERT_TRUE(data.ok());
                    EXPECT_EQ(data.readAll(), content);
                    r = c.reply();
                    EXPECT_EQ(r.code, 226);
                    EXPECT_EQ(r.text, "Closing data connection, sent " + std::to_string(size) + " bytes");
                    EXPECT_EQ(std::static_pointer_cast<FolderDriver>(f.server->GetOptions().Driver)->OpenedNow, ++opened);
                }
            }
        }
    }
}

// The server's end of a connection that `clientFd` made to it, found among
// this process's descriptors; -1 until the server has accepted it.
int serverEndOf(int clientFd) {
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof mine;
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&mine), &len);
    len = sizeof theirs;
    ::getpeername(clientFd, reinterpret_cast<sockaddr*>(&theirs), &len);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || local.sin_family != AF_INET)
            continue;
        if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port) return fd;
    }
    return -1;
}

// A transfer's last short segment, and over TLS the close_notify after it,
// go out at once instead of waiting for the client to acknowledge what went
// before (a delayed acknowledgement holds them back some 40 ms per file).
// A download also keeps little unsent in the socket, not the megabytes the
// system would let it queue.
TEST(DataConnection, DataConnectionsSendWithoutDelay) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ServerFixture f([&](Options& o) { serveMode(o, mode); });
        // More than the socket buffers hold, so that the server's end stays
        // open, sending, until the client reads on.
        const std::string content(16 * 1024 * 1024, 'd');
        writeFile(f.root / "big.bin", content);
        RawClient c("127.0.0.1", f.port);
        signIn(c, mode);
        ClientConn data = c.openData();
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(c.command("RETR big.bin").code, 150);
        char first[1];
        ASSERT_EQ(data.recvSome(first, 1), 1);
        const int serverEnd = serverEndOf(data.fd);
        ASSERT_GE(serverEnd, 0);
        int noDelay = 0;
        socklen_t len = sizeof noDelay;
        ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        EXPECT_NE(noDelay, 0);
        unsigned unsentLimit = 0;
        len = sizeof unsentLimit;
        ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, &len), 0);
        EXPECT_GT(unsentLimit, 0u);
        EXPECT_LE(unsentLimit, 256u << 10);
        EXPECT_EQ(data.readAll().size(), content.size() - 1);
        EXPECT_EQ(c.reply().code, 226);
    }
}

// Signs in over TLS, opens a protected data connection and starts storing
// `name`.
ClientConn beginTLSStore(RawClient& c, const std::string& name) {
    signIn(c, kModes[1]);
    ClientConn data = c.openData();
    EXPECT_EQ(c.command("STOR " + name).code, 150);
    return data;
}

// A TLS client's system holds a short record back (Nagle) until what it
// sent before is acknowledged, and then ends an upload with close_notify and
// waits for the server's before it closes. So that no upload waits for a
// delayed acknowledgement or for a step of the idle limit, the server
// acknowledges what it reads at once and hands over what has arrived rather
// than wait for more. Both are seen once the upload has taken the server's
// socket: the client's last handshake message is acknowledged although the
// server had nothing to send after it, and the socket's reads wake for a
// byte.
TEST(DataConnection, TLSUploadsWaitForNothing) {
    ServerFixture f([&](Options& o) { serveMode(o, kModes[1]); });
    RawClient c("127.0.0.1", f.port);
    ClientConn data = beginTLSStore(c, "small.bin");
    ASSERT_TRUE(data.ok());
    const int serverEnd = serverEndOf(data.fd);
    ASSERT_GE(serverEnd, 0);
    // The read timeout is set last when the transfer takes the socket.
    timeval step{};
    for (int tries = 0; tries < 1000 && step.tv_sec == 0 && step.tv_usec == 0; ++tries) {
        socklen_t len = sizeof step;
        ASSERT_EQ(::getsockopt(serverEnd, SOL_SOCKET, SO_RCVTIMEO, &step, &len), 0);
        if (step.tv_sec == 0 && step.tv_usec == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(step.tv_sec == 0 && step.tv_usec == 0) << "the upload never took the socket";
    int unacknowledged = -1;
    ASSERT_EQ(::ioctl(data.fd, SIOCOUTQ, &unacknowledged), 0);
    EXPECT_EQ(unacknowledged, 0) << "the client's handshake waits for a delayed acknowledgement";
    int lowWater = 0;
    socklen_t len = sizeof lowWater;
    ASSERT_EQ(::getsockopt(serverEnd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, &len), 0);
    EXPECT_EQ(lowWater, 1);
    EXPECT_TRUE(data.sendAll(std::string(4096, 'u')));
    data.close();
    EXPECT_EQ(c.reply().code, 226);
    EXPECT_EQ(readFile(f.root / "small.bin"), std::string(4096, 'u'));
}

// An FTPS upload that ends without the client's close_notify may have been
// cut off by a third party: it fails rather than being stored as complete.
TEST(DataConnection, TLSUploadEndingWithoutCloseNotifyFails) {
    ServerFixture f([&](Options& o) { serveMode(o, kModes[1]); });
    RawClient c("127.0.0.1", f.port);
    ClientConn data = beginTLSStore(c, "cut.bin");
    ASSERT_TRUE(data.ok());
    EXPECT_TRUE(data.sendAll(std::string(100000, 'c')));
    data.drop();  // no close_notify
    const Reply failed = c.reply();
    EXPECT_EQ(failed.code, 450);
    EXPECT_TRUE(failed.text.ends_with("stream truncated")) << failed.text;
}

// The limit holds whichever way the bytes go: the server's transfers may not
// have moved faster than the rate since it started.
TEST(DataConnection, UploadsAndDownloadsKeepToTheRateLimit) {
    constexpr int64_t kRate = 400 * 1024;
    for (const Mode& mode : kModes) {
        {
            SCOPED_TRACE(mode.name);
            const auto started = std::chrono::steady_clock::now();
            ServerFixture f([&](Options& o) {
                o.RateLimit = kRate;
                serveMode(o, mode);
            });
            const std::string content(300 * 1024, 'r');
            RawClient c("127.0.0.1", f.port);
            signIn(c, mode);
            ClientConn data = c.openData();
            EXPECT_EQ(c.command("STOR paced.bin").code, 150);
            EXPECT_TRUE(data.sendAll(content));
            data.close();
            EXPECT_EQ(c.reply().code, 226);
            const auto perCopy = std::chrono::duration<double>(static_cast<double>(content.size()) / kRate);
            EXPECT_GE(std::chrono::steady_clock::now() - started, perCopy) << "upload";
            data = c.openData();
            EXPECT_EQ(c.command("RETR paced.bin").code, 150);
            EXPECT_EQ(data.readAll(), content);
            EXPECT_EQ(c.reply().code, 226);
            EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * perCopy) << "download";
        }
    }
}

// A client that stops reading a download runs into the idle limit, however
// the server sends.
TEST(DataConnection, StalledDownloadEndsAtTheIdleLimit) {
    for (const Mode& mode : kModes) {
        {
            SCOPED_TRACE(mode.name);
            ServerFixture f([&](Options& o) {
                o.Timeouts.DataIdle = std::chrono::milliseconds(200);
                serveMode(o, mode);
            });
            // More than the socket buffers on both sides hold.
            writeFile(f.root / "big.bin", std::string(32 * 1024 * 1024, 'b'));
            RawClient c("127.0.0.1", f.port);
            signIn(c, mode);
            ClientConn data = c.openData();
            ASSERT_TRUE(data.ok());
            EXPECT_EQ(c.command("RETR big.bin").code, 150);
            const Reply failed = c.reply();
            EXPECT_EQ(failed.code, 551);
            EXPECT_EQ(failed.text, "Error reading file");
        }
    }
}

TEST(DataConnection, PassiveReplyCarriesThePublicAddress) {
    ServerFixture f([](Options& o) { o.PublicIP = "203.0.113.5"; });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const Reply r = c.command("PASV");
    EXPECT_EQ(r.code, 227);
    EXPECT_EQ(r.text.rfind("Entering Passive Mode (203,0,113,5,", 0), 0u) << r.text;
    // The socket itself listens on the address the client connected to.
    int p1, p2;
    ASSERT_EQ(std::sscanf(r.text.c_str(), "Entering Passive Mode (203,0,113,5,%d,%d)", &p1, &p2), 2);
    const int data = RawClient::connectTo("127.0.0.1", p1 * 256 + p2);
    EXPECT_GE(data, 0);
    ::close(data);
}

TEST(DataConnection, ExtendedPassiveAnnouncesThePort) {
    ServerFixture f;
    writeFile(f.root / "a.txt", "abc");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const Reply r = c.command("EPSV");
    ASSERT_EQ(r.code, 229);
    int port = 0;
    ASSERT_EQ(std::sscanf(r.text.c_str(), "Entering Extended Passive Mode (|||%d|)", &port), 1) << r.text;
    const int data = RawClient::connectTo("127.0.0.1", port);
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    EXPECT_EQ(readAll(data), "abc");
    EXPECT_EQ(c.reply().code, 226);
}

TEST(DataConnection, PassivePortFromAnotherAddressIsClosedAndTheClientStillConnects) {
    // 127.0.0.2 is another host as far as the server can tell.
    const int probe = RawClient::connectTo("127.0.0.1", 9, AF_INET, "127.0.0.2");
    if (probe < 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "127.0.0.2 is not usable here";
    if (probe >= 0) ::close(probe);

    ServerFixture f;
    writeFile(f.root / "a.txt", "for the real client");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int port = c.passive().port;
    ASSERT_NE(port, 0);
    const int stranger = RawClient::connectTo("127.0.0.1", port, AF_INET, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    const int data = RawClient::connectTo("127.0.0.1", port);
    ASSERT_GE(data, 0);
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    // The stranger's connection, accepted first, is closed without a byte.
    EXPECT_EQ(readAll(stranger), "");
    EXPECT_EQ(readAll(data), "for the real client");
    EXPECT_EQ(c.reply().code, 226);
}

TEST(DataConnection, UploadResetBeforeTheServerAcceptsFails) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int port = c.passive().port;
    ASSERT_NE(port, 0);

    // Both I/O threads are held while the client connects, sends and resets,
    // so the server accepts a connection its peer has already reset.
    std::latch held(3);
    std::latch released(1);
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(f.io, [&] {
            held.arrive_and_wait();
            released.wait();
        });
    }
    held.arrive_and_wait();
    const int data = RawClient::connectTo("127.0.0.1", port);
    ASSERT_GE(data, 0);
    const std::string part(4096, 'x');
    ASSERT_EQ(::send(data, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    linger reset{1, 0};
    ::setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(data);
    released.count_down();

    EXPECT_EQ(c.command("STOR up.bin").code, 150);
    const Reply failed = c.reply();
    EXPECT_EQ(failed.code, 450);
    EXPECT_TRUE(failed.text.ends_with("connection reset by peer")) << failed.text;
}

// A client that stops sending partway through an upload, without closing,
// runs into the idle limit; what arrived before is stored.
TEST(DataConnection, StalledUploadEndsAtTheIdleLimit) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        ServerFixture f([&](Options& o) {
            o.Timeouts.DataIdle = std::chrono::milliseconds(200);
            serveMode(o, mode);
        });
        RawClient c("127.0.0.1", f.port);
        signIn(c, mode);
        ClientConn data = c.openData();
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(c.command("STOR stalled.bin").code, 150);
        // More than one chunk, so that the stall comes after the first.
        const std::string sent(300 * 1024, 's');
        ASSERT_TRUE(data.sendAll(sent));
        const Reply failed = c.reply();
        EXPECT_EQ(failed.code, 450);
        EXPECT_TRUE(failed.text.ends_with("i/o timeout")) << failed.text;
        EXPECT_EQ(readFile(f.root / "stalled.bin"), sent);
    }
}

// The idle limit counts from the last byte that arrived: a client that
// sends a little now and then, never pausing as long as the limit, uploads
// for longer than the limit without being cut off.
TEST(DataConnection, TricklingUploadIsNotCutOff) {
    const auto idle = std::chrono::milliseconds(600);
    ServerFixture f([&](Options& o) { o.Timeouts.DataIdle = idle; });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int data = c.openPassive();
    ASSERT_GE(data, 0);
    EXPECT_EQ(c.command("STOR trickle.txt").code, 150);
    const std::string sent = "slowly";
    const auto started = std::chrono::steady_clock::now();
    for (const char ch : sent) {
        ASSERT_EQ(::send(data, &ch, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(idle / 2);
    }
    ASSERT_GT(std::chrono::steady_clock::now() - started, 2 * idle);
    ::close(data);
    EXPECT_EQ(c.reply().code, 226);
    EXPECT_EQ(readFile(f.root / "trickle.txt"), sent);
}

TEST(DataConnection, TakenPassivePortEndsWithDataConnectionFailed) {
    ActiveListener taken;  // holds the only port of the range
    ServerFixture f([&](Options& o) { o.PassivePorts = std::to_string(taken.port) + "-" + std::to_string(taken.port); });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const Reply r = c.command("PASV");
    EXPECT_EQ(r.code, 425);
    EXPECT_EQ(r.text, "Data connection failed");
    EXPECT_TRUE(f.log->contains("bind: address already in use"));
}

TEST(DataConnection, PassivePortIsReusedWhileItsLastConnectionWaitsOut) {
    int port = 0;
    {
        ActiveListener probe;  // a free port, released again
        port = probe.port;
    }
    ServerFixture f([&](Options& o) { o.PassivePorts = std::to_string(port) + "-" + std::to_string(port); });
    writeFile(f.root / "a.txt", "abc");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    // The server closes a download's connection first, so its end of it
    // waits out TIME_WAIT on the range's only port.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int data = c.openPassive();
        ASSERT_GE(data, 0);
        EXPECT_EQ(c.command("RETR a.txt").code, 150);
        EXPECT_EQ(readAll(data), "abc");
        EXPECT_EQ(c.reply().code, 226);
    }
}

TEST(DataConnection, PassiveOverIPv6NeedsEPSV) {
    ServerFixture f({}, "::1");
    RawClient c("::1", f.port, AF_INET6);
    if (c.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
    c.reply();
    c.login();
    const Reply r = c.command("PASV");
    EXPECT_EQ(r.code, 522);
    EXPECT_EQ(r.text, "Network protocol not supported, use EPSV");
    EXPECT_EQ(c.command("EPSV").code, 229);
}

TEST(DataConnection, ClientThatNeverConnectsFailsTheTransfer) {
    ServerFixture f([](Options& o) { o.Timeouts.PassiveAccept = std::chrono::milliseconds(100); });
    writeFile(f.root / "a.txt", "abc");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    EXPECT_EQ(c.command("PASV").code, 227);
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    const Reply r = c.reply();
    EXPECT_EQ(r.code, 551);
    EXPECT_EQ(r.text, "Error reading file");
    // A listing still ends with 226, having sent nothing.
    EXPECT_EQ(c.command("PASV").code, 227);
    EXPECT_EQ(c.command("LIST").code, 150);
    EXPECT_EQ(c.reply().text, "Closing data connection, sent 58 bytes");
    EXPECT_EQ(c.command("PASV").code, 227);
    EXPECT_EQ(c.command("STOR b.txt").code, 150);
    const Reply stored = c.reply();
    EXPECT_EQ(stored.code, 450);
    EXPECT_TRUE(stored.text.ends_with("i/o timeout")) << stored.text;
}

TEST(DataConnection, AConnectionMadeInTimeOutlivesTheTimeForConnecting) {
    ServerFixture f([](Options& o) { o.Timeouts.PassiveAccept = std::chrono::milliseconds(100); });
    writeFile(f.root / "a.txt", "abc");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int port = c.passive().port;
    ASSERT_NE(port, 0);
    const int data = RawClient::connectTo("127.0.0.1", port);
    ASSERT_GE(data, 0);
    // The transfer is asked for only after the time for connecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    EXPECT_EQ(readAll(data), "abc");
    EXPECT_EQ(c.reply().code, 226);
}

TEST(ActiveMode, ConnectsBackToTheClientOnly) {
    ServerFixture f;
    writeFile(f.root / "a.txt", "active bytes");
    ActiveListener client;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    struct Case {
        std::string line;
        int code;
        const char* text;
    } refused[] = {
        {"PORT 10,1,2,3,4,1", 504, "PORT to a different address is not allowed"},
        {"PORT 127,0,0,1,3,255", 501, "Invalid active data port"},
        {"PORT 127,0,0,1,4", 501, "Syntax error in parameters"},
        {"PORT 127,0,0,1,4,256", 501, "Syntax error in parameters"},
        {"EPRT |3|127.0.0.1|5000|", 522, "Network protocol not supported, use (1,2)"},
        {"EPRT |1|10.0.0.1|5000|", 504, "PORT to a different address is not allowed"},
        {"EPRT |1|host.example|5000|", 501, "Invalid active data address"},
        {"EPRT |1|127.0.0.1|70000|", 501, "Invalid active data port"},
        {"LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,4,1", 522, "Network protocol not supported, use 4"},
        {"LPRT 4,4,10,0,0,1,2,4,1", 504, "PORT to a different address is not allowed"},
    };
    for (const auto& tc : refused) {
        const Reply r = c.command(tc.line);
        EXPECT_EQ(r.code, tc.code) << tc.line;
        EXPECT_EQ(r.text, tc.text) << tc.line;
    }
    const std::string port = std::to_string(client.port / 256) + "," + std::to_string(client.port % 256);
    Reply r = c.command("PORT 127,0,0,1," + port);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.text, "Connection established (" + std::to_string(client.port) + ")");
    int data = client.accept();
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    EXPECT_EQ(readAll(data), "active bytes");
    EXPECT_EQ(c.reply().code, 226);

    // LPRT to the same target again does not connect twice.
    r = c.command("LPRT 4,4,127,0,0,1,2," + port);
    EXPECT_EQ(r.code, 200);
    data = client.accept();
    EXPECT_EQ(c.command("LPRT 4,4,127,0,0,1,2," + port).code, 200);
    EXPECT_EQ(c.command("RETR a.txt").code, 150);
    EXPECT_EQ(readAll(data), "active bytes");
    EXPECT_EQ(c.reply().code, 226);

    EXPECT_EQ(c.command("EPRT |1|127.0.0.1|" + std::to_string(client.port) + "|").code, 200);
    data = client.accept();
    EXPECT_EQ(c.command("NLST").code, 150);
    EXPECT_EQ(readAll(data), "a.txt\r\n");
    EXPECT_EQ(c.reply().code, 226);
}

TEST(ActiveMode, IsRefusedOnATLSServerWhateverTheTarget) {
    TempDir keys;
    const auto certs = makeCertificate(keys.path);
    ServerFixture f([&](Options& o) {
        o.TLS = o.ExplicitFTPS = true;
        o.CertFile = certs.first;
        o.KeyFile = certs.second;
    });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    for (const char* line : {"PORT 127,0,0,1,4,1", "PORT 10,1,2,3,0,21", "EPRT |1|127.0.0.1|5000|",
                             "LPRT 4,4,127,0,0,1,2,4,1"}) {
        const Reply r = c.command(line);
        EXPECT_EQ(r.code, 534) << line;
        EXPECT_EQ(r.text, "Active mode is not permitted on FTPS; use PASV or EPSV") << line;
    }
}

TEST(Transfers, RestAppliesOnlyToTheNextDispatchedCommand) {
    ServerFixture f;
    writeFile(f.root / "digits.txt", "0123456789");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    auto retr = [&]() {
        const int data = c.openPassive();
        EXPECT_EQ(c.command("RETR digits.txt").code, 150);
        std::string got = readAll(data);
        EXPECT_EQ(c.reply().code, 226);
        return got;
    };
    int data = c.openPassive();
    Reply r = c.command("REST 4");
    EXPECT_EQ(r.code, 350);
    EXPECT_EQ(r.text, "Start transfer from 4");
    EXPECT_EQ(c.command("RETR digits.txt").code, 150);
    EXPECT_EQ(readAll(data), "456789");
    EXPECT_EQ(c.reply().code, 226);

    data = c.openPassive();
    c.command("REST 4");
    EXPECT_EQ(c.command("NOOP").code, 200);
    EXPECT_EQ(c.command("RETR digits.txt").code, 150);
    EXPECT_EQ(readAll(data), "0123456789");
    EXPECT_EQ(c.reply().code, 226);

    // A rejected line between them changes nothing.
    data = c.openPassive();
    c.command("REST 7");
    EXPECT_EQ(c.command("BOGUS").code, 500);
    EXPECT_EQ(c.command("RETR digits.txt").code, 150);
    EXPECT_EQ(readAll(data), "789");
    EXPECT_EQ(c.reply().code, 226);

    r = c.command("REST ten");
    EXPECT_EQ(r.code, 551);
    EXPECT_EQ(r.text, "File not available");
    EXPECT_EQ(retr(), "0123456789");

    // STOR after REST writes from the offset; APPE without REST appends.
    data = c.openPassive();
    c.command("REST 2");
    EXPECT_EQ(c.command("STOR digits.txt").code, 150);
    sendAll(data, "ab");
    EXPECT_EQ(c.reply().code, 226);
    EXPECT_EQ(readFile(f.root / "digits.txt"), "01ab456789");
    data = c.openPassive();
    EXPECT_EQ(c.command("APPE digits.txt").code, 150);
    sendAll(data, "XY");
    EXPECT_EQ(c.reply().text, "OK, received 2 bytes");
    EXPECT_EQ(readFile(f.root / "digits.txt"), "01ab456789XY");
}

TEST(Transfers, MissingFileKeepsTheDataConnectionReady) {
    ServerFixture f;
    writeFile(f.root / "there.txt", "here");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int data = c.openPassive();
    const Reply r = c.command("RETR missing.txt");
    EXPECT_EQ(r.code, 551);
    EXPECT_EQ(r.text, "File not available");
    EXPECT_EQ(c.command("RETR there.txt").code, 150);
    EXPECT_EQ(readAll(data), "here");
    EXPECT_EQ(c.reply().code, 226);
}

TEST(Transfers, FailedUploadReportsTheDriverError) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    const int data = c.openPassive();
    EXPECT_EQ(c.command("STOR no/such/dir/file").code, 150);
    ::close(data);
    const Reply r = c.reply();
    EXPECT_EQ(r.code, 450);
    EXPECT_EQ(r.text, "error during transfer: file does not exist");
}

}  // namespace
}  // namespace tessaline::ftpserver::testing
