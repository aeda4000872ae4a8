// The control loop over a raw socket: greeting, line limits, the two
// counters, dispatch order, the FTPS policy, idle limits and handler crashes.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tessaline::ftpserver::testing {
namespace {

TEST(ControlLoop, GreetsWithTheConfiguredWelcome) {
    ServerFixture f([](Options& o) { o.WelcomeMessage = "Welcome to the test"; });
    RawClient c("127.0.0.1", f.port);
    const Reply r = c.reply();
    EXPECT_EQ(r.code, 220);
    EXPECT_EQ(r.text, "Welcome to the test");
    EXPECT_EQ(c.command("QUIT").code, 221);
    EXPECT_TRUE(c.closedByServer());
}

// Nagle's algorithm would hold a reply that follows an unacknowledged one
// (226 right after 150) until the client's delayed acknowledgement.
TEST(ControlLoop, RepliesAreSentWithoutDelay) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    EXPECT_EQ(c.reply().code, 220);
    const ConnPtr conn = f.listener->Accepted(0);
    ASSERT_TRUE(conn);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(conn->Socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

TEST(ControlLoop, LineOfExactly8192BytesIsServedAndOneMoreEndsTheConnection) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    // "NOOP " + padding + CR LF = 8192 bytes.
    c.sendRaw("NOOP " + std::string(8192 - 7, 'x') + "\r\n");
    EXPECT_EQ(c.reply().code, 200);
    c.sendRaw("NOOP " + std::string(8192 - 6, 'x') + "\r\n");
    const Reply r = c.reply();
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.text, "Line too long");
    EXPECT_TRUE(c.closedByServer());
    f.log->waitFor("control line too long; closing connection");
}

TEST(ControlLoop, ThirtyThirdLineBeforeLoginEndsTheConnection) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(c.command("FEAT").code, 211);
        ASSERT_EQ(c.command("USER bob").code, 331);
    }
    const Reply r = c.command("NOOP");
    EXPECT_EQ(r.code, 421);
    EXPECT_EQ(r.text, "Too many commands before login");
    EXPECT_TRUE(c.closedByServer());
    f.log->waitFor("too many pre-auth commands; closing connection");
}

TEST(ControlLoop, LinesAfterLoginAreNotCounted) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(c.command("NOOP").code, 200);
}

TEST(ControlLoop, TwentyRejectedLinesInARowEndTheConnection) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    for (int i = 0; i < 19; ++i) ASSERT_EQ(c.command("BOGUS").code, 500);
    // A dispatched command starts the count again; a failing one counts as
    // dispatched.
    ASSERT_EQ(c.command("CWD /missing").code, 550);
    for (int i = 0; i < 19; ++i) {
        const Reply r = c.command(i % 2 ? "BOGUS" : "CWD");  // unknown, or a parameter missing
        ASSERT_NE(r.code, 421) << i;
    }
    const Reply last = c.command("BOGUS");
    EXPECT_EQ(last.code, 500);
    EXPECT_EQ(last.text, "Command not found");
    const Reply closing = c.reply();
    EXPECT_EQ(closing.code, 421);
    EXPECT_EQ(closing.text, "Too many invalid commands");
    EXPECT_TRUE(c.closedByServer());
}

TEST(ControlLoop, WrongPasswordIsDispatchedAndResetsTheRejectedCount) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.command("USER alice");
    const Reply r = c.command("PASS wrong");
    EXPECT_EQ(r.code, 530);
    EXPECT_EQ(r.text, "Incorrect password, not logged in");
    EXPECT_EQ(c.command("PWD").code, 530);
    c.login();
    for (int i = 0; i < 19; ++i) ASSERT_EQ(c.command("BOGUS").code, 500);
    c.command("USER alice");
    EXPECT_EQ(c.command("PASS wrong").code, 530);
    for (int i = 0; i < 19; ++i) ASSERT_EQ(c.command("BOGUS").code, 500);
    // Still logged in: a failed PASS keeps the earlier login.
    EXPECT_EQ(c.command("PWD").code, 257);
}

TEST(ControlLoop, WithoutAPasswordCheckerNobodyLogsIn) {
    ServerFixture f([](Options& o) { o.Auth = nullptr; });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.command("USER alice");
    const Reply r = c.command("PASS secret");
    EXPECT_EQ(r.code, 550);
    EXPECT_EQ(r.text, "Checking password error");
    EXPECT_EQ(c.command("PWD").code, 530);
}

TEST(ControlLoop, CommandsAreMatchedInAnyCaseAndLoggedAsSent) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    EXPECT_EQ(c.command("user alice").code, 331);
    EXPECT_EQ(c.command("pAsS secret").code, 230);
    f.log->waitFor(" > user alice");
    // Parameters keep their spaces: USER with two spaces names " alice".
    EXPECT_EQ(c.command("USER  alice").code, 331);
    EXPECT_EQ(c.command("PASS secret").code, 530);
}

TEST(ControlLoop, DispatchChecksTableThenParameterThenLogin) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    struct Case {
        const char* line;
        int code;
        const char* text;
    } cases[] = {
        {"XYZZY", 500, "Command not found"},
        {"CWD", 553, "action aborted, required param missing"},
        {"PWD", 530, "not logged in"},
        {"RETR file", 530, "not logged in"},
    };
    for (const auto& tc : cases) {
        const Reply r = c.command(tc.line);
        EXPECT_EQ(r.code, tc.code) << tc.line;
        EXPECT_EQ(r.text, tc.text) << tc.line;
    }
}

class ForceTLSTest : public ::testing::Test {
protected:
    ForceTLSTest() : certs(makeCertificate(keys.path)) {}
    TempDir keys;
    std::pair<std::string, std::string> certs;
};

TEST_F(ForceTLSTest, EverythingButAuthTLSIsRefusedBeforeTLS) {
    ServerFixture f([&](Options& o) {
        o.TLS = o.ExplicitFTPS = o.ForceTLS = true;
        o.CertFile = certs.first;
        o.KeyFile = certs.second;
    });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    struct Case {
        const char* line;
        int code;
    } cases[] = {
        {"FEAT", 534}, {"USER alice", 534}, {"QUIT", 534}, {"AUTH tls", 534},
        {"AUTH SSL", 534}, {"AUTH", 553}, {"XYZZY", 500}, {"PBSZ 0", 534},
    };
    for (const auto& tc : cases) {
        const Reply r = c.command(tc.line);
        EXPECT_EQ(r.code, tc.code) << tc.line;
        if (tc.code == 534) {
            EXPECT_EQ(r.text, "Request denied for policy reasons. AUTH TLS required.");
        }
    }
    // QUIT was refused, so the connection is still there.
    EXPECT_EQ(c.command("AUTH TLS").code, 234);
}

TEST(ControlLoop, AuthTLSWithoutTLSSettingsIsNotTaken) {
    ServerFixture f;
    RawClient c("127.0.0.1", f.port);
    c.reply();
    const Reply r = c.command("AUTH TLS");
    EXPECT_EQ(r.code, 550);
    EXPECT_EQ(r.text, "Action not taken");
}

TEST(ControlLoop, IdleClientIsClosedWithoutReply) {
    ServerFixture f([](Options& o) {
        o.Timeouts.PreLoginIdle = std::chrono::milliseconds(100);
        o.Timeouts.LoggedInIdle = std::chrono::milliseconds(300);
    });
    RawClient before("127.0.0.1", f.port);
    before.reply();
    EXPECT_TRUE(before.closedByServer());

    RawClient after("127.0.0.1", f.port);
    after.reply();
    after.login();
    EXPECT_TRUE(after.closedByServer());
    f.log->waitFor("i/o timeout");
    EXPECT_TRUE(f.log->contains("read error:read tcp"));
}

// A command whose handler fails with an exception.
class ThrowingCommand : public Command {
public:
    boost::asio::awaitable<void> Execute(Session&, std::string) override {
        throw std::runtime_error("broken handler");
        co_return;
    }
    bool IsExtend() const override { return false; }
    bool RequireAuth() const override { return false; }
    bool RequireParam() const override { return false; }
};

TEST(ControlLoop, CrashingHandlerIsLoggedAndCountedAsRejected) {
    ServerFixture f([](Options& o) {
        o.Commands = DefaultCommands();
        o.Commands["BOOM"] = std::make_shared<ThrowingCommand>();
    });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.login();
    for (int i = 0; i < 19; ++i) c.send("BOOM");
    // No reply for the crashes; the session goes on.
    EXPECT_EQ(c.command("NOOP").code, 200);
    f.log->waitFor("handler crashed with error:broken handler");
    for (int i = 0; i < 20; ++i) c.send("BOOM");
    const Reply r = c.reply();
    EXPECT_EQ(r.code, 421);
    EXPECT_EQ(r.text, "Too many invalid commands");
}

TEST(ControlLoop, FeatureListIsAMultiLineReply) {
    TempDir keys;
    const auto certs = makeCertificate(keys.path);
    ServerFixture f([&](Options& o) {
        o.TLS = o.ExplicitFTPS = true;
        o.CertFile = certs.first;
        o.KeyFile = certs.second;
    });
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.send("FEAT");
    std::string wire;
    for (std::string line = c.readLine(); !line.empty(); line = c.readLine()) {
        wire += line;
        if (line.rfind("211 ", 0) == 0) break;
    }
    EXPECT_EQ(wire,
              "211-Extensions supported:\n UTF8\n CLNT\n EPRT\n EPSV\n LPRT\n MLST Type*;Modify*;Size*;\n"
              " AUTH TLS\n PBSZ\n PROT\n\r\n211 End\r\n");
}

TEST(ServerOptions, PermIsRequiredAndDefaultsApply) {
    Options o;
    const auto missing = Server::New(o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No perm implementation");

    o.Perm = std::make_shared<SimplePerm>("o", "g");
    o.Hostname = "::1";
    const auto s = Server::New(o);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ListenTo(), "[::1]:2121");
    EXPECT_EQ((*s)->GetOptions().Commands.size(), 49u);
    EXPECT_EQ((*s)->GetOptions().Commands.at("XCWD"), (*s)->GetOptions().Commands.at("CWD"));
    EXPECT_NE((*s)->GetOptions().Commands.at("XRMD"), (*s)->GetOptions().Commands.at("RMD"));
    EXPECT_EQ((*s)->GetOptions().WelcomeMessage, kDefaultWelcome);
}

TEST(ServerOptions, MissingCertificateFailsWhenTLSIsAsked) {
    Options o;
    o.Perm = std::make_shared<SimplePerm>("o", "g");
    o.TLS = true;
    o.CertFile = "/nonexistent/cert.pem";
    o.KeyFile = "/nonexistent/key.pem";
    EXPECT_FALSE(Server::New(o));
}

TEST(SessionID, IsTwentyLowerCaseHexCharacters) {
    const std::string a = newSessionID();
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, newSessionID());
}

TEST(ServeLoop, ShutdownEndsServeWithServerClosed) {
    std::string result;
    {
        ServerFixture f;
        RawClient c("127.0.0.1", f.port);
        EXPECT_EQ(c.reply().code, 220);
        c.close();
        (void)f.server->Shutdown();
        std::unique_lock lock(f.mu);
        f.cv.wait(lock, [&] { return f.served; });
        result = f.serveResult;
    }
    EXPECT_EQ(result, "ftp: Server closed");
}

}  // namespace
}  // namespace tessaline::ftpserver::testing
