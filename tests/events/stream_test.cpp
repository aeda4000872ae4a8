// End-to-end tests of the WebSocket event stream with real WebSocket clients.
#include "events/stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "events/ws_fixture.hpp"

namespace tessaline::events {
namespace {

using namespace wstest;

// The values are inserted without JSON escaping, so callers must pass plain text. There is no size
// or depth key, and each message ends with a line break.
std::string eventText(const std::string& type, const std::string& user, const std::string& path) {
    return R"({"type":")" + type + R"(","user":")" + user + R"(","path":")" + path +
           R"(","ts":"2026-05-06T07:08:09Z"})" + "\n";
}

// The fixed time matches the one in eventText, which lets whole messages be compared.
void publish(const std::string& type, const std::string& user, const std::string& path, int depth = 0) {
    Publish(Event{.Type = type, .User = user, .Path = path, .Timestamp = *base::parseRFC3339("2026-05-06T07:08:09Z"),
                  .Depth = depth});
}

TEST(EventStream, ClientsSeeTheirOwnUsersEventsUnlessAdministrator) {
    WSServer server;
    WSClient bob(server.port()), alice(server.port()), admin(server.port()), nameless(server.port());
    // Status 101 means that the switch to WebSocket was accepted; refused clients get an ordinary
    // HTTP status instead.
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u);
    ASSERT_EQ(alice.connect({.user = "alice"}), 101u);
    ASSERT_EQ(admin.connect({.user = "root", .admin = true}), 101u);
    // A client without a user name is shown everyone's events, as an administrator is.
    ASSERT_EQ(nameless.connect({}), 101u);

    publish("upload", "alice", "a.txt");
    publish("login", "bob", "127.0.0.1");
    // An event of depth 1 reaches the clients like the others, and its depth does not appear in
    // the text.
    publish("trigger_success", "bob", "hook: b.txt", 1);

    // Each queue keeps the order of publishing, so an event that a client
    // must not see would arrive before the next one it may see.
    EXPECT_EQ(bob.next(), eventText("login", "bob", "127.0.0.1"));
    EXPECT_EQ(bob.next(), eventText("trigger_success", "bob", "hook: b.txt"));
    EXPECT_EQ(alice.next(), eventText("upload", "alice", "a.txt"));
    for (WSClient* client : {&admin, &nameless}) {
        EXPECT_EQ(client->next(), eventText("upload", "alice", "a.txt"));
        EXPECT_EQ(client->next(), eventText("login", "bob", "127.0.0.1"));
        EXPECT_EQ(client->next(), eventText("trigger_success", "bob", "hook: b.txt"));
    }
    // If alice had been sent either of bob's two events, it would be waiting ahead of this logout
    // and the comparison would fail.
    publish("logout", "alice", "127.0.0.1");
    EXPECT_EQ(alice.next(), eventText("logout", "alice", "127.0.0.1"));
}

TEST(EventStream, RefusesAForeignOrigin) {
    WSServer server;
    // The port is part of an origin, so the accepted value has to be built from the port this
    // server was given.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());

    WSClient foreign(server.port());
    EXPECT_EQ(foreign.connect({.user = "bob", .origin = "http://evil.example"}), 403u);
    WSClient sameSite(server.port());
    EXPECT_EQ(sameSite.connect({.user = "bob", .origin = own}), 101u);
    // A client that states no origin is let in; only a differing one is refused.
    WSClient withoutOrigin(server.port());
    EXPECT_EQ(withoutOrigin.connect({.user = "bob"}), 101u);
}

TEST(EventStream, LimitsClientsPerUserAndInTotal) {
    WSServer server;
    std::vector<std::unique_ptr<WSClient>> clients;
    // The vector keeps every connection open, so that each accepted one goes on occupying a place.
    // Holding pointers keeps the clients where they are when the vector grows, which the reference
    // to capitalBob relies on.
    const auto connect = [&](WSClient::Options options) {
        clients.push_back(std::make_unique<WSClient>(server.port()));
        return clients.back()->connect(options);
    };
    for (int i = 0; i < 16; ++i) ASSERT_EQ(connect({.user = "bob"}), 101u) << "bob's client " << i;
    // The seventeenth client of one user is refused. It stays in the vector so that its answer can
    // be read, but does not count towards the total.
    EXPECT_EQ(connect({.user = "bob"}), 503u);
    EXPECT_EQ(clients.back()->answer().body(), "too many websocket clients\n");
    EXPECT_EQ(connect({.user = "Bob"}), 101u) << "user names are told apart by case";
    WSClient& capitalBob = *clients.back();
    EXPECT_EQ(connect({.user = "root", .admin = true}), 101u);

    // 18 registered so far; fill up to 256 with administrators, who have no
    // limit of their own.
    for (int i = 18; i < 256; ++i) ASSERT_EQ(connect({.user = "root", .admin = true}), 101u) << "client " << i;
    // At 256 clients the overall limit applies to administrators and nameless clients alike.
    EXPECT_EQ(connect({.user = "root", .admin = true}), 503u);
    EXPECT_EQ(connect({}), 503u);

    // A place freed by closing a client can be taken again.
    auto closing = std::async(std::launch::async, [] { CloseUserWS("Bob"); });
    // The client has to answer the close before CloseUserWS can finish, so this wait comes before
    // closing.get(). In the opposite order the two would wait for each other.
    capitalBob.waitClosed();
    closing.get();
    EXPECT_EQ(connect({.user = "root", .admin = true}), 101u);
}

TEST(EventStream, ClientsOfATornDownServerDropOutOfTheRegistry) {
    std::vector<std::unique_ptr<WSClient>> stranded;
    {
        // The inner scope destroys the server while its clients still exist outside.
        WSServer first;
        first.abandonClientsOnExit();
        // Sixteen clients use up bob's whole allowance, so if they all still counted, his
        // connection to the second server would be answered with 503.
        for (int i = 0; i < 16; ++i) {
            stranded.push_back(std::make_unique<WSClient>(first.port()));
            ASSERT_EQ(stranded.back()->connect({.user = "bob"}), 101u);
        }
    }
    // No server exists at this point. The event must go nowhere without harm, and the client that
    // connects later does not receive it.
    publish("upload", "bob", "nobody listens");

    WSServer second;
    WSClient bob(second.port());
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u) << "the stranded clients no longer count";
    publish("upload", "bob", "b.txt");
    EXPECT_EQ(bob.next(), eventText("upload", "bob", "b.txt"));
}

TEST(EventStream, CloseUserWSClosesExactlyThatUsersClients) {
    WSServer server;
    WSClient bob1(server.port()), bob2(server.port()), otherCase(server.port());
    ASSERT_EQ(bob1.connect({.user = "bob"}), 101u);
    ASSERT_EQ(bob2.connect({.user = "bob"}), 101u);
    ASSERT_EQ(otherCase.connect({.user = "Bob"}), 101u);

    // The close handshake needs the clients' answers, so the call runs beside them.
    auto closing = std::async(std::launch::async, [] { CloseUserWS("bob"); });
    for (WSClient* client : {&bob1, &bob2}) {
        // This error value stands for a completed close handshake, which is why the code and
        // reason can be read afterwards. A broken connection would give another error.
        EXPECT_EQ(client->waitClosed(), websocket::error::closed);
        EXPECT_EQ(client->closeReason().code, websocket::close_code::going_away);
        EXPECT_EQ(client->closeReason().reason, "account changed");
    }
    closing.get();
    // "Bob" differs from "bob" only by case, and his connection must still deliver events after
    // the call has returned.
    publish("upload", "Bob", "still.txt");
    EXPECT_EQ(otherCase.next(), eventText("upload", "Bob", "still.txt"));
}

TEST(EventStream, ClosingOperationsGiveTheirReasons) {
    // Each operation runs against a server of its own, since it leaves the client closed.
    const struct {
        const char* name;
        std::function<void()> close;
        const char* reason;
    } cases[] = {
        {"all", [] { CloseAllWS(); }, "server shutdown"},
        {"where", [] { CloseWSWhere([](const ClientInfo& info) { return info.User == "carol"; }); },
         "access revoked"},
    };
    for (const auto& c : cases) {
        WSServer server;
        WSClient carol(server.port());
        ASSERT_EQ(carol.connect({.user = "carol"}), 101u) << c.name;
        auto closing = std::async(std::launch::async, c.close);
        EXPECT_EQ(carol.waitClosed(), websocket::error::closed) << c.name;
        closing.get();
        EXPECT_EQ(carol.closeReason().code, websocket::close_code::going_away) << c.name;
        EXPECT_EQ(carol.closeReason().reason, c.reason) << c.name;
    }

    // With a second user present, the predicate has to choose: carol's connection is closed and
    // dave's goes on receiving.
    WSServer server;
    WSClient carol(server.port()), dave(server.port());
    ASSERT_EQ(carol.connect({.user = "carol"}), 101u);
    ASSERT_EQ(dave.connect({.user = "dave"}), 101u);
    auto closing = std::async(std::launch::async,
                              [] { CloseWSWhere([](const ClientInfo& info) { return info.User == "carol"; }); });
    EXPECT_EQ(carol.waitClosed(), websocket::error::closed);
    closing.get();
    publish("upload", "dave", "kept.txt");
    EXPECT_EQ(dave.next(), eventText("upload", "dave", "kept.txt"));
}

TEST(EventStream, AFullQueueDropsEventsWithoutHoldingUpThePublisher) {
    WSServer server;
    WSClient bob(server.port());
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u);

    // Publishing on the server's only I/O thread keeps the client's writer
    // from running until every event has been offered.
    std::promise<void> published;
    // The task refers to local variables of the test, so the test must wait for the promise before
    // it goes on.
    asio::post(server.context(), [&] {
        for (int i = 0; i < 1000; ++i) publish("upload", "bob", std::to_string(i));
        published.set_value();
    });
    published.get_future().wait();

    // A full queue refuses new events and keeps the old ones, so the earliest events arrive, in
    // order and without a gap.
    for (std::size_t i = 0; i < kWSQueueCapacity; ++i)
        ASSERT_EQ(bob.next(), eventText("upload", "bob", std::to_string(i)));
    // The queue has been emptied by the reads above, so the marker finds room. Receiving it shows
    // that the client survived the dropped events.
    publish("upload", "bob", "marker");
    // One more event may have been handed straight to the waiting writer.
    auto following = bob.next();
    // If the writer took event 0 directly, the queue had room for events 1 up to kWSQueueCapacity,
    // so that last one may come before the marker.
    if (following == eventText("upload", "bob", std::to_string(kWSQueueCapacity))) following = bob.next();
    EXPECT_EQ(following, eventText("upload", "bob", "marker"));
}

TEST(EventStream, MessagesOverTheReadLimitEndTheConnection) {
    WSServer server;
    WSClient bob(server.port());
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u);

    // A message of exactly the limit is accepted, and the event that follows shows the connection
    // still works.
    bob.send(std::string(kWSReadLimit, 'x'));
    publish("upload", "bob", "after the largest message");
    EXPECT_EQ(bob.next(), eventText("upload", "bob", "after the largest message"));

    // One byte more makes the server close with a code that names the cause, unlike the silent
    // drop at the read timeout.
    bob.send(std::string(kWSReadLimit + 1, 'x'));
    EXPECT_EQ(bob.waitClosed(), websocket::error::closed);
    EXPECT_EQ(bob.closeReason().code, websocket::close_code::too_big);
}

TEST(EventStream, PongsKeepAClientPastTheReadTimeout) {
    // At 20 ms each, 60 pings take about 1.2 s, which is longer than the 1 s read timeout.
    WSServer server(WSTimings{.pingInterval = 20ms, .readTimeout = 1s});
    WSClient bob(server.port());
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u);

    // 60 pings span more than the read timeout; the client's automatic
    // pongs must have moved the server's deadline along.
    bob.waitPings(60);
    ASSERT_FALSE(bob.closed());
    publish("upload", "bob", "alive");
    EXPECT_EQ(bob.next(), eventText("upload", "bob", "alive"));
}

TEST(EventStream, AClientThatSendsNothingIsDroppedAtTheReadTimeout) {
    // With an hour between pings none is sent during the test, so no automatic pong can extend the
    // 200 ms deadline.
    WSServer server(WSTimings{.pingInterval = 1h, .readTimeout = 200ms});
    WSClient bob(server.port());
    ASSERT_EQ(bob.connect({.user = "bob"}), 101u);

    // The server drops the connection without a close frame.
    const error_code ended = bob.waitClosed();
    EXPECT_TRUE(ended) << "the connection ended";
    EXPECT_NE(ended, websocket::error::closed);
}

}  // namespace
}  // namespace tessaline::events
