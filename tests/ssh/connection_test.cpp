// The SSH layer against libssh clients on a loopback port: version line,
// password sign-in and its limits, channels and their requests, data in
// both directions with flow control, connection-level requests,
// keep-alives and shutting a connection down from another thread.
#include "ssh/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/format.hpp"
#include "ssh_fixture.hpp"

namespace tessaline::ssh {
namespace {

using testing::ClientChannel;
using testing::connectClient;
using testing::OneConnectionServer;
using testing::openSession;
using testing::passwordSettings;
using testing::readAll;
using testing::signedInClient;

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

uint64_t fnv(std::string_view bytes, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// What the test channels saw, for the test thread.
struct Record {
    std::mutex mu;
    std::vector<std::string> channelTypes;
    std::vector<std::string> requests;
    int channelFailures = 0;
    int handlersAlive = 0;
};

// Subsystems: "count" takes the client's data as it comes and answers with
// its size and hash at the end; "hold" does the same but leaves the data
// with the channel and fetches it on its turns; "source" sends 6 MiB;
// "throw" fails. Anything else is refused.
class TestChannel final : public ChannelHandler {
public:
    explicit TestChannel(Record& record) : record_(record) {
        std::lock_guard lock(record_.mu);
        ++record_.handlersAlive;
    }
    ~TestChannel() override {
        std::lock_guard lock(record_.mu);
        --record_.handlersAlive;
    }

    bool Request(Channel&, const ChannelRequest& request) override {
        {
            std::lock_guard lock(record_.mu);
            record_.requests.push_back(request.Type + ":" + request.Subsystem);
        }
        if (request.Type != "subsystem" || mode_ != Mode::None) return false;
        if (request.Subsystem == "throw") throw std::runtime_error("channel handler failed");
        if (request.Subsystem == "count" || request.Subsystem == "hold") {
            mode_ = Mode::Count;
            hold_ = request.Subsystem == "hold";
            return true;
        }
        if (request.Subsystem == "source") {
            mode_ = Mode::Source;
            out_ = pattern(6 << 20);
            return true;
        }
        return false;
    }
    size_t Data(Channel&, std::span<const char> data) override {
        if (mode_ != Mode::Count || hold_) return 0;
        take(data);
        return data.size();
    }
    void Eof(Channel&) override { eof_ = true; }
    void Closed(Channel& channel) override { channel.Close(); }
    TimePoint Turn(Channel& channel, TimePoint now) override {
        if (hold_ && channel.Held() > 0) {
            char buf[16384];
            auto got = channel.ReadHeld(buf);
            if (got) take(std::span<const char>(buf, *got));
        }
        if (mode_ == Mode::Count && eof_ && channel.Held() == 0 && !finished_) {
            out_ = base::format("%d %d", count_, static_cast<int64_t>(hash_ >> 1));
            finished_ = true;
        }
        while (sent_ < out_.size()) {
            auto n = channel.Write(std::string_view(out_).substr(sent_));
            if (!n || *n == 0) break;
            sent_ += *n;
        }
        if ((finished_ || mode_ == Mode::Source) && sent_ == out_.size()) {
            (void)channel.SendExitStatus(0);
            (void)channel.SendEof();
            channel.Close();
        }
        return channel.Held() > 0 ? now : TimePoint::max();
    }

private:
    enum class Mode { None, Count, Source };
    void take(std::span<const char> data) {
        count_ += static_cast<int64_t>(data.size());
        hash_ = fnv(std::string_view(data.data(), data.size()), hash_);
    }

    Record& record_;
    Mode mode_ = Mode::None;
    bool hold_ = false;
    bool eof_ = false;
    bool finished_ = false;
    int64_t count_ = 0;
    uint64_t hash_ = 1469598103934665603ull;
    std::string out_;
    size_t sent_ = 0;
};

// Accepts session channels; on request sends keep-alives, each once the
// previous one was answered, and reports the answers.
class TestConnection final : public ConnectionHandler {
public:
    TestConnection(Connection& conn, Record& record) : conn_(conn), record_(record) {}

    std::unique_ptr<ChannelHandler> OpenChannel(std::string_view type) override {
        {
            std::lock_guard lock(record_.mu);
            record_.channelTypes.emplace_back(type);
        }
        if (type != "session") return nullptr;
        return std::make_unique<TestChannel>(record_);
    }
    void ChannelFailed(std::exception_ptr) override {
        std::lock_guard lock(record_.mu);
        ++record_.channelFailures;
    }
    TimePoint Turn(TimePoint) override {
        if (probing_ && conn_.PacketsReceived() > before_) {
            probing_ = false;
            ++answered;
        }
        if (!probing_ && answered < probes.load()) {
            before_ = conn_.PacketsReceived();
            conn_.SendKeepAlive();
            probing_ = true;
        }
        return TimePoint::max();
    }

    static inline std::atomic<int> probes{0};
    static inline std::atomic<int> answered{0};

private:
    Connection& conn_;
    Record& record_;
    bool probing_ = false;
    uint64_t before_ = 0;
};

class SshConnection : public ::testing::Test {
protected:
    void start(ServerSettings settings = passwordSettings("secret"),
               Clock::duration handshakeLimit = std::chrono::seconds(20)) {
        TestConnection::probes = 0;
        TestConnection::answered = 0;
        server_ = std::make_unique<OneConnectionServer>(
            std::move(settings), [this](Connection& c) { return std::make_unique<TestConnection>(c, record_); },
            handshakeLimit);
    }

    Record record_;
    std::unique_ptr<OneConnectionServer> server_;
};

TEST_F(SshConnection, SendsItsVersionLineAndDropsASilentClientAtTheDeadline) {
    start(passwordSettings("secret"), std::chrono::milliseconds(300));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string line;
    char c;
    while (line.size() < 100 && ::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    EXPECT_EQ(line, "SSH-2.0-Tessaline\r\n");
    EXPECT_TRUE(testing::waitForClose(fd));
    ::close(fd);
    server_->join();
    EXPECT_TRUE(server_->handshakeError());
    // Small packets (window adjustments above all) leave at once.
    EXPECT_TRUE(server_->noDelay());
}

TEST_F(SshConnection, DropsAClientThatDoesNotSignInInTime) {
    start(passwordSettings("secret"), std::chrono::milliseconds(500));
    SessionPtr client = connectClient(server_->port(), "alice");
    EXPECT_TRUE(testing::waitForClose(ssh_get_fd(client.get())));
    server_->join();
    EXPECT_EQ(server_->handshakeError().message(), "SSH sign-in timed out");
}

TEST_F(SshConnection, SignsInWithThePasswordAfterTheBanner) {
    std::string seenUser, seenRemote;
    ServerSettings settings = passwordSettings("secret");
    settings.CheckPassword = [&](const std::string& user, const std::string& password, const std::string& remote) {
        seenUser = user;
        seenRemote = remote;
        return password == "secret" ? base::Error() : base::Error("invalid credentials");
    };
    start(std::move(settings));
    SessionPtr client = connectClient(server_->port(), "alice");
    EXPECT_EQ(ssh_userauth_none(client.get(), nullptr), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_list(client.get(), nullptr), SSH_AUTH_METHOD_PASSWORD);
    EXPECT_EQ(ssh_userauth_password(client.get(), nullptr, "secret"), SSH_AUTH_SUCCESS);
    char* banner = ssh_get_issue_banner(client.get());
    ASSERT_NE(banner, nullptr);
    EXPECT_STREQ(banner, "Hello there.\n");
    ssh_string_free_char(banner);
    client.reset();
    server_->join();
    EXPECT_FALSE(server_->handshakeError());
    EXPECT_EQ(server_->user(), "alice");
    EXPECT_EQ(seenUser, "alice");
    EXPECT_EQ(seenRemote, "127.0.0.1");
}

TEST_F(SshConnection, DropsTheClientAfterTheLastAllowedWrongPassword) {
    start();  // three attempts
    SessionPtr client = connectClient(server_->port(), "alice");
    // "none" probes do not count as attempts.
    EXPECT_EQ(ssh_userauth_none(client.get(), nullptr), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_password(client.get(), nullptr, "wrong1"), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_password(client.get(), nullptr, "wrong2"), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_password(client.get(), nullptr, "wrong3"), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_password(client.get(), nullptr, "secret"), SSH_AUTH_ERROR);
    server_->join();
    EXPECT_EQ(server_->handshakeError().message(), "too many authentication failures");
}

TEST_F(SshConnection, AcceptsOnlyWhatTheHandlersAccept) {
    start();
    SessionPtr client = signedInClient(server_->port(), "alice", "secret");

    ClientChannel forward(ssh_channel_new(client.get()));
    EXPECT_NE(ssh_channel_open_forward(forward.get(), "127.0.0.1", 80, "127.0.0.1", 5555), SSH_OK);

    ClientChannel ch = openSession(client.get());
    ASSERT_TRUE(ch);
    EXPECT_NE(ssh_channel_request_shell(ch.get()), SSH_OK);
    EXPECT_NE(ssh_channel_request_exec(ch.get(), "ls"), SSH_OK);
    EXPECT_NE(ssh_channel_request_subsystem(ch.get(), "other"), SSH_OK);
    EXPECT_EQ(ssh_channel_request_subsystem(ch.get(), "count"), SSH_OK);
    EXPECT_NE(ssh_channel_request_subsystem(ch.get(), "count"), SSH_OK);

    // Connection-level requests are refused.
    int bound = 0;
    EXPECT_NE(ssh_channel_listen_forward(client.get(), "127.0.0.1", 0, &bound), SSH_OK);

    std::lock_guard lock(record_.mu);
    EXPECT_EQ(record_.channelTypes, (std::vector<std::string>{"direct-tcpip", "session"}));
    EXPECT_EQ(record_.requests, (std::vector<std::string>{"shell:", "exec:", "subsystem:other", "subsystem:count",
                                                          "subsystem:count"}));
}

TEST_F(SshConnection, CarriesLargeDataBothWays) {
    start();
    SessionPtr client = signedInClient(server_->port(), "alice", "secret");
    const std::string upload = pattern(5 << 20);
    const std::string expected =
        base::format("%d %d", static_cast<int64_t>(upload.size()), static_cast<int64_t>(fnv(upload) >> 1));

    for (const char* subsystem : {"count", "hold"}) {
        SCOPED_TRACE(subsystem);
        ClientChannel ch = openSession(client.get());
        ASSERT_TRUE(ch);
        ASSERT_EQ(ssh_channel_request_subsystem(ch.get(), subsystem), SSH_OK);
        for (size_t off = 0; off < upload.size(); off += 100000) {
            const size_t n = std::min<size_t>(100000, upload.size() - off);
            ASSERT_EQ(ssh_channel_write(ch.get(), upload.data() + off, static_cast<uint32_t>(n)), static_cast<int>(n));
        }
        ASSERT_EQ(ssh_channel_send_eof(ch.get()), SSH_OK);
        EXPECT_EQ(readAll(ch.get()), expected);
        EXPECT_EQ(ssh_channel_get_exit_status(ch.get()), 0);
    }

    ClientChannel source = openSession(client.get());
    ASSERT_TRUE(source);
    ASSERT_EQ(ssh_channel_request_subsystem(source.get(), "source"), SSH_OK);
    const std::string got = readAll(source.get());
    EXPECT_EQ(got.size(), size_t{6 << 20});
    EXPECT_TRUE(got == pattern(6 << 20));
}

TEST_F(SshConnection, AFailingChannelIsClosedAndReportedWhileTheConnectionStays) {
    start();
    SessionPtr client = signedInClient(server_->port(), "alice", "secret");
    ClientChannel bad = openSession(client.get());
    ASSERT_TRUE(bad);
    EXPECT_NE(ssh_channel_request_subsystem(bad.get(), "throw"), SSH_OK);
    readAll(bad.get());
    EXPECT_TRUE(ssh_channel_is_eof(bad.get()) || ssh_channel_is_closed(bad.get()));

    ClientChannel good = openSession(client.get());
    ASSERT_TRUE(good);
    ASSERT_EQ(ssh_channel_request_subsystem(good.get(), "count"), SSH_OK);
    ASSERT_EQ(ssh_channel_send_eof(good.get()), SSH_OK);
    EXPECT_EQ(readAll(good.get()), base::format("0 %d", static_cast<int64_t>(fnv("") >> 1)));
    std::lock_guard lock(record_.mu);
    EXPECT_EQ(record_.channelFailures, 1);
}

TEST_F(SshConnection, KeepAlivesAreSentOneAfterAnotherAndAnswersCount) {
    start();
    SessionPtr client = signedInClient(server_->port(), "alice", "secret");
    // The client refuses every keep-alive, which still answers it.
    static std::atomic<int> seen{0};
    seen = 0;
    ssh_callbacks_struct callbacks{};
    callbacks.global_request_function = [](ssh_session, ssh_message message, void*) {
        ++seen;
        ssh_message_reply_default(message);
    };
    ssh_callbacks_init(&callbacks);
    ssh_set_callbacks(client.get(), &callbacks);
    ClientChannel ch = openSession(client.get());
    ASSERT_TRUE(ch);

    TestConnection::probes = 3;
    server_->interrupt()->Wake();
    // Processing incoming packets is what answers them.
    for (int i = 0; i < 300 && TestConnection::answered.load() < 3; ++i) ssh_channel_poll_timeout(ch.get(), 100, 0);
    EXPECT_EQ(TestConnection::answered.load(), 3);
    EXPECT_EQ(seen.load(), 3);
}

TEST_F(SshConnection, ShutdownFromAnotherThreadEndsServingAndReleasesChannels) {
    start();
    SessionPtr client = signedInClient(server_->port(), "alice", "secret");
    ClientChannel ch = openSession(client.get());
    ASSERT_TRUE(ch);
    ASSERT_EQ(ssh_channel_request_subsystem(ch.get(), "count"), SSH_OK);
    server_->interrupt()->Shutdown();
    server_->join();
    EXPECT_EQ(server_->serveFailure(), "");
    std::lock_guard lock(record_.mu);
    EXPECT_EQ(record_.handlersAlive, 0);
}

}  // namespace
}  // namespace tessaline::ssh
