// The admin API's HTTP layer under bad or unusual clients: oversized and
// malformed requests, slow and idle clients, many connections, pipelining,
// the WebSocket hand-over and the shutdown.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "events/stream.hpp"
#include "security/authslots.hpp"

namespace tessaline::api::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::basicAuth;
using testsupport::HttpConnection;
using testsupport::httpRequest;
using testsupport::requestText;

std::pair<std::string, std::string> authorization(const std::string& user) {
    return {"Authorization", basicAuth(user, kPassword)};
}

TEST_F(APITest, OversizedBodiesAre413) {
    auto api = start();
    const std::size_t limit = 1048576;
    const std::string atLimit(limit, 'x');
    const std::string overLimit(limit + 1, 'x');
    // A chunked body whose chunks add up to more than the limit.
    std::string chunked;
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    chunked += "0\r\n\r\n";

    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        // 405: the body was read, and the statistics answer GET only.
        {"at the limit", requestText("POST", "/api/stats", {authorization("admin")}, atLimit), 405},
        {"over the limit", requestText("POST", "/api/stats", {authorization("admin")}, overLimit), 413},
        {"declared only", requestText("POST", "/api/stats", {authorization("admin"), {"Content-Length", "5000000"}}),
         413},
        {"chunked",
         requestText("POST", "/api/stats", {authorization("admin"), {"Transfer-Encoding", "chunked"}}, chunked), 413},
        {"not authenticated first", requestText("POST", "/api/stats", {}, overLimit), 401},
    };
    for (const auto& c : cases) {
        HttpConnection client(api->port());
        // The answer may come before the whole body is sent, and the send then fail.
        client.send(c.request);
        const auto response = client.read();
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 413) {
            EXPECT_EQ(response.body, "request body too large\n") << c.name;
            EXPECT_EQ(response.header("Connection"), "close") << c.name;
            EXPECT_TRUE(client.waitClosed()) << c.name;
        }
    }
}

TEST_F(APITest, MalformedAndOversizedHeadersCloseTheConnection) {
    auto api = start();
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"headers over 16384 bytes", requestText("GET", "/api/stats", {{"X-Filler", std::string(20000, 'a')}}), 431},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"bad header line", "GET /api/stats HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"bad percent escape", requestText("GET", "/api/st%zzats"), 400},
        {"conflicting lengths", "POST /api/stats HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"bad chunk", "POST /api/stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
        HttpConnection client(api->port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        const auto response = client.read();
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.header("Connection"), "close") << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    // Headers just under the limit are fine.
    EXPECT_EQ(httpRequest(api->port(), requestText("GET", "/api/stats",
                                                   {authorization("admin"), {"X-Filler", std::string(15000, 'a')}}))
                  .status,
              200);
}

TEST_F(APITest, SlowAndIdleClientsAreClosed) {
    Limits limits;
    limits.headerTimeout = 300ms;
    limits.requestTimeout = 600ms;
    limits.idleTimeout = 300ms;
    auto api = start({WithLimits(limits)});

    // Headers that never end.
    HttpConnection slowHeaders(api->port());
    ASSERT_TRUE(slowHeaders.send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(slowHeaders.waitClosed());
    // A connection that never sends anything.
    HttpConnection silent(api->port());
    EXPECT_TRUE(silent.waitClosed());
    // A body that never arrives in full.
    HttpConnection slowBody(api->port());
    ASSERT_TRUE(slowBody.send(requestText("POST", "/api/stats", {authorization("admin"), {"Content-Length", "10"}}) +
                              "abc"));
    EXPECT_TRUE(slowBody.waitClosed());
    // A kept-alive connection after its answer.
    HttpConnection idle(api->port());
    ASSERT_TRUE(idle.send(requestText("GET", "/api/stats")));
    EXPECT_EQ(idle.read().status, 401);
    EXPECT_TRUE(idle.waitClosed());
}

// The header and whole-request deadlines hold for every request of a
// kept-alive connection, not only for its first, however long it may idle.
TEST_F(APITest, LaterRequestsOfAKeptAliveConnectionHaveDeadlinesToo) {
    const struct {
        const char* name;
        base::Duration headerTimeout, requestTimeout;
        std::string second;
    } cases[] = {
        {"headers that never end", 300ms, 1h, "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"a body that never arrives in full", 1h, 300ms,
         requestText("POST", "/api/stats", {authorization("admin"), {"Content-Length", "10"}}) + "abc"},
    };
    for (const auto& c : cases) {
        Limits limits;
        limits.headerTimeout = c.headerTimeout;
        limits.requestTimeout = c.requestTimeout;
        limits.idleTimeout = 1h;
        auto api = start({WithLimits(limits)});
        // Waits far less than the idle limit for the close.
        HttpConnection client(api->port(), false, 10);
        ASSERT_TRUE(client.send(requestText("GET", "/api/stats", {authorization("admin")}))) << c.name;
        EXPECT_EQ(client.read().status, 200) << c.name;
        ASSERT_TRUE(client.send(c.second)) << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
}

TEST_F(APITest, ManyIdleConnectionsDoNotHoldOthersUp) {
    auto api = start();
    constexpr int kIdle = 200;
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(api->port()));
        ASSERT_TRUE(idle.back()->send(requestText("GET", "/api/stats", {authorization("dana")})));
        ASSERT_EQ(idle.back()->read().status, 200) << i;
    }
    // Plus some that never sent a byte.
    std::vector<std::unique_ptr<HttpConnection>> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<HttpConnection>(api->port()));

    EXPECT_EQ(api->get("/api/stats", "dana").status, 200);
    // The kept-alive connections still serve their next request.
    for (int i = 0; i < kIdle; i += 20) {
        ASSERT_TRUE(idle[i]->send(requestText("GET", "/api/stats", {authorization("dana")})));
        EXPECT_EQ(idle[i]->read().status, 200) << i;
    }
}

TEST_F(APITest, KeptAliveAndPipelinedRequests) {
    auto api = start();
    HttpConnection client(api->port());
    // Three requests in one piece: each is answered in order on the same connection.
    ASSERT_TRUE(client.send(requestText("GET", "/api/stats", {authorization("dana")}) +
                            requestText("GET", "/api/nothing", {authorization("dana")}) +
                            requestText("HEAD", "/api/stats", {authorization("dana")})));
    EXPECT_EQ(client.read().status, 200);
    const auto second = client.read();
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.body, "forbidden\n");
    const auto head = client.read(true);
    EXPECT_EQ(head.status, 405);
    EXPECT_TRUE(head.body.empty());
    // Then one more, after a pause of the client's own.
    ASSERT_TRUE(client.send(requestText("GET", "/api/stats", {authorization("dana")})));
    EXPECT_EQ(client.read().status, 200);

    // "Connection: close" is honoured.
    HttpConnection closing(api->port());
    ASSERT_TRUE(closing.send(requestText("GET", "/api/stats", {authorization("dana"), {"Connection", "close"}})));
    const auto last = closing.read();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(closing.waitClosed());

    // A body announced with "Expect: 100-continue" is asked for first.
    HttpConnection expecting(api->port());
    ASSERT_TRUE(expecting.send(requestText(
        "POST", "/api/stats", {authorization("dana"), {"Expect", "100-continue"}, {"Content-Length", "2"}})));
    EXPECT_EQ(expecting.read().status, 100);
    ASSERT_TRUE(expecting.send("{}"));
    EXPECT_EQ(expecting.read().status, 405);
}

// The handshake of RFC 6455 by hand: the answer, then the first frame.
TEST_F(APITest, EventStreamThroughTheAPI) {
    auto api = start();
    const auto refused = httpRequest(api->port(), webSocketUpgrade("dana"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "forbidden: requires 'api' permission\n");
    const auto notUpgrade = api->get("/api/ws", "walt");
    EXPECT_EQ(notUpgrade.status, 426);

    HttpConnection client(api->port());
    ASSERT_TRUE(client.send(webSocketUpgrade("walt")));
    const auto answer = client.read();
    ASSERT_EQ(answer.status, 101);
    EXPECT_EQ(answer.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The client is registered once the server answers its ping; a
    // published event of its own user then arrives as a text frame. Events
    // of other users do not (walt is not an administrator).
    ASSERT_TRUE(client.send(std::string("\x89\x80\x01\x02\x03\x04", 6)));  // masked ping, no payload
    std::string frames = client.readSome();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x8a);  // pong
    events::Publish(events::Event{.Type = "upload", .User = "someone else", .Path = "x.txt", .Protocol = "ftp"});
    events::Publish(events::Event{.Type = "upload", .User = "walt", .Path = "w.txt", .Protocol = "sftp"});
    frames = client.readSome();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x81);  // one text frame
    EXPECT_NE(frames.find("\"user\":\"walt\""), std::string::npos) << frames;
    EXPECT_EQ(frames.find("someone else"), std::string::npos) << frames;
}

TEST_F(APITest, ShutdownClosesIdleConnectionsAndReturns) {
    auto api = start();
    HttpConnection idle(api->port());
    ASSERT_TRUE(idle.send(requestText("GET", "/api/stats", {authorization("dana")})));
    ASSERT_EQ(idle.read().status, 200);
    HttpConnection silent(api->port());
    EXPECT_FALSE(api->stop());
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_FALSE(HttpConnection(api->port()).connected());
}

TEST_F(APITest, ShutdownGivesUpOnRequestsPastItsLimit) {
    Limits limits;
    limits.shutdownTimeout = 200ms;
    auto api = start({WithLimits(limits)});
    // Every password-check slot is busy, so the request waits for one.
    const int slots = security::AuthSlotCapacity();
    for (int i = 0; i < slots; ++i) ASSERT_TRUE(security::AcquireAuthSlot(nullptr, 1s));
    HttpConnection waiting(api->port());
    ASSERT_TRUE(waiting.send(requestText("GET", "/api/stats", {authorization("dana")})));
    // A later request answered (without a slot) shows the server has read the first.
    EXPECT_EQ(api->get("/api/stats").status, 401);
    const base::Error err = api->stop();
    for (int i = 0; i < slots; ++i) security::ReleaseAuthSlot();
    EXPECT_EQ(err.message(), "context deadline exceeded");
    // The waiting request was given up: closed without an answer.
    EXPECT_EQ(waiting.read().status, 0);
}

}  // namespace
}  // namespace tessaline::api::testing
