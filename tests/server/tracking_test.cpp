#include "server/tracking.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "api/activity.hpp"
#include "api/stats.hpp"
#include "base/log.hpp"
#include "security/ipfilter.hpp"
#include "sessions/registry.hpp"

namespace tessaline::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ConnPtr = trackingListener::ConnPtr;

// A client of the listener on the loopback interface.
class Client {
public:
    explicit Client(int port, const std::string& from = "127.0.0.1") : socket_(ioc_) {
        const auto loopback = asio::ip::make_address("127.0.0.1");
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        socket_.connect(tcp::endpoint(loopback, port));
    }

    // Waits up to 30 seconds for the server to close the connection; true
    // when it did so without sending anything first.
    bool closedSilently() {
        pollfd ready{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 30'000) != 1) return false;  // still open: admitted after all
        char byte;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }
    void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
    std::string receive(std::size_t n) {
        std::string text(n, '\0');
        asio::read(socket_, asio::buffer(text));
        return text;
    }
    std::string localAddr() const {
        const auto ep = socket_.local_endpoint();
        return ep.address().to_string() + ":" + std::to_string(ep.port());
    }

private:
    asio::io_context ioc_;
    tcp::socket socket_;
};

// A loopback address of its own for each call: refusals are logged once a
// minute per address, and a test must see its own.
std::string freshLoopbackAddress() {
    static std::atomic<int> next{0};
    const int n = next++;
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

class TrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        api::ResetStats();
        api::ResetActivityLog();
        security::SetIPBlacklist({});
        security::SetIPWhitelist({});
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    void TearDown() override {
        if (listener_) listener_->CloseAll();
        work_.reset();
        for (auto& t : threads_) t.join();
        security::SetIPBlacklist({});
    }

    void listen(std::shared_ptr<security::ConnLimiter> limiter, std::string protocol = "ftp",
                std::vector<asio::any_io_executor> connExecutors = {}) {
        auto bound = base::listenTCP("127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error().message();
        port_ = bound->port;
        auto created = trackingListener::create(ioc_.get_executor(), *bound, std::move(protocol), std::move(limiter),
                                                std::move(connExecutors));
        ASSERT_TRUE(created) << created.error().message();
        listener_ = *created;
    }

    std::future<base::Result<ConnPtr>> acceptLater() {
        return asio::co_spawn(ioc_, listener_->Accept(), asio::use_future);
    }

    // Connects a client and returns its admitted connection.
    ConnPtr admit(std::unique_ptr<Client>& client) {
        auto next = acceptLater();
        client = std::make_unique<Client>(port_);
        auto conn = next.get();
        EXPECT_TRUE(conn) << conn.error().message();
        return conn ? *conn : nullptr;
    }

    static std::vector<api::ActivityRecord> recorded(std::string_view type) {
        return api::GetActivityLog("", type, 500);
    }
    static int64_t stat(const char* key) { return api::GetStats()[key].get<int64_t>(); }

    base::CapturedLog log_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::vector<std::thread> threads_;
    std::shared_ptr<trackingListener> listener_;
    int port_ = 0;
};

TEST_F(TrackingTest, BlockedAddressIsClosedUnansweredWithoutTouchingTheLimit) {
    auto limiter = security::NewConnLimiter(0, 1);
    listen(limiter);
    security::SetIPBlacklist(*security::MakeIPNets({"127.0.0.0/8"}));

    const std::string from = freshLoopbackAddress();
    auto next = acceptLater();
    Client refused(port_, from);
    EXPECT_TRUE(refused.closedSilently());
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{"[WARN] FTP connection from " + from + " refused: this address is not allowed"});
    EXPECT_EQ(listener_->Len(), 0u);

    // The same address, once allowed, gets the only slot of the limit.
    security::SetIPBlacklist({});
    Client allowed(port_, from);
    auto conn = next.get();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Host(), from);
    EXPECT_EQ((*conn)->RemoteAddr(), allowed.localAddr());
    EXPECT_EQ(listener_->Len(), 1u);
}

TEST_F(TrackingTest, OverTheLimitIsRefusedUntilASlotIsGivenBack) {
    listen(security::NewConnLimiter(0, 1), "ftps");
    const std::string from = freshLoopbackAddress();
    auto first = acceptLater();
    Client one(port_, from);
    auto conn = first.get();
    ASSERT_TRUE(conn);

    auto next = acceptLater();
    Client two(port_, from);
    EXPECT_TRUE(two.closedSilently());
    EXPECT_TRUE(log_.contains("[WARN] FTPS connection from " + from + " refused: too many connections"));
    // Other addresses have slots of their own.
    Client other(port_, freshLoopbackAddress());
    auto otherConn = next.get();
    ASSERT_TRUE(otherConn);
    EXPECT_EQ((*otherConn)->RemoteAddr(), other.localAddr());

    next = acceptLater();
    EXPECT_TRUE((*conn)->Close().ok());
    EXPECT_TRUE(one.closedSilently());
    Client third(port_, from);
    auto admitted = next.get();
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_EQ((*admitted)->RemoteAddr(), third.localAddr());
}

TEST_F(TrackingTest, AdmittedConnectionsCarryTheClientsBytesBothWays) {
    listen(nullptr);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    // The session side uses the connection as a stream on its own strand.
    auto echoed = asio::co_spawn(
        conn->get_executor(),
        [conn]() -> asio::awaitable<std::string> {
            co_await asio::async_write(*conn, asio::buffer(std::string("220 ready\r\n")), asio::use_awaitable);
            std::string line(6, '\0');
            co_await asio::async_read(*conn, asio::buffer(line), asio::use_awaitable);
            co_return line;
        },
        asio::use_future);
    EXPECT_EQ(client->receive(11), "220 ready\r\n");
    client->send("QUIT\r\n");
    EXPECT_EQ(echoed.get(), "QUIT\r\n");
}

// Given executors of their own, connections go to them in turn, and each
// works on the one it got.
TEST_F(TrackingTest, ConnectionsAreSpreadOverTheGivenExecutorsInTurn) {
    asio::io_context first, second;
    auto keepFirst = asio::make_work_guard(first);
    auto keepSecond = asio::make_work_guard(second);
    std::thread runFirst([&] { first.run(); });
    std::thread runSecond([&] { second.run(); });
    listen(nullptr, "ftp", {first.get_executor(), second.get_executor()});
    const asio::execution_context* want[] = {&first, &second, &first};
    std::vector<std::unique_ptr<Client>> clients(std::size(want));
    std::vector<ConnPtr> conns;
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        ConnPtr conn = admit(clients[i]);
        ASSERT_TRUE(conn);
        EXPECT_EQ(&asio::query(conn->get_executor(), asio::execution::context), want[i]);
        auto greeted = asio::co_spawn(
            conn->get_executor(),
            [conn]() -> asio::awaitable<void> {
                co_await asio::async_write(*conn, asio::buffer(std::string("220 ready\r\n")), asio::use_awaitable);
            },
            asio::use_future);
        EXPECT_EQ(clients[i]->receive(11), "220 ready\r\n");
        greeted.get();
        conns.push_back(std::move(conn));
    }
    for (const auto& conn : conns) (void)conn->Close();
    conns.clear();
    keepFirst.reset();
    keepSecond.reset();
    runFirst.join();
    runSecond.join();
}

TEST_F(TrackingTest, LoginsBindSessionsToTheirConnection) {
    listen(nullptr);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    const std::string addr = conn->RemoteAddr();

    listener_->login(addr, "alice", false);
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(listener_->sessionOf(addr), "");
    ASSERT_EQ(recorded("login_failed").size(), 1u);
    EXPECT_EQ(recorded("login_failed")[0].IP, "127.0.0.1");

    listener_->login(addr, "alice", true);
    const std::string first = listener_->sessionOf(addr);
    ASSERT_FALSE(first.empty());
    auto list = sessions::List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, first);
    EXPECT_EQ(list[0].User, "alice");
    EXPECT_EQ(list[0].Protocol, "ftp");
    EXPECT_EQ(list[0].Remote, "127.0.0.1");
    EXPECT_EQ(stat("ftp_sessions"), 1);
    EXPECT_EQ(stat("active_sessions"), 1);

    // A second login on the same connection replaces the first session.
    listener_->login(addr, "bob", true);
    const std::string second = listener_->sessionOf(addr);
    EXPECT_NE(second, first);
    list = sessions::List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].User, "bob");
    EXPECT_EQ(stat("ftp_sessions"), 1);

    const auto logins = recorded("login");  // newest first
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].Session, first);
    EXPECT_EQ(logins[0].Session, second);
    const auto logouts = recorded("logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].Session, first);
    EXPECT_EQ(logouts[0].User, "alice");

    EXPECT_EQ(listener_->sessionOf(""), "");
    EXPECT_EQ(listener_->sessionOf("127.0.0.1:1"), "");
}

TEST_F(TrackingTest, LoginFromAnUntrackedAddressIsRecordedWithoutASession) {
    listen(nullptr);
    listener_->login("127.0.0.1:1", "carol", true);
    EXPECT_TRUE(sessions::List().empty());
    const auto logins = recorded("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Session, "");
    EXPECT_EQ(logins[0].IP, "127.0.0.1");
    EXPECT_EQ(stat("active_sessions"), 0);
}

TEST_F(TrackingTest, ClosingTwiceCleansUpOnce) {
    auto limiter = security::NewConnLimiter(0, 2);
    listen(limiter);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    listener_->login(conn->RemoteAddr(), "alice", true);
    ASSERT_TRUE(limiter->Acquire("127.0.0.1"));  // both slots of the address are now held

    EXPECT_TRUE(conn->Close().ok());
    EXPECT_EQ(conn->Close().message(), "use of closed network connection");
    EXPECT_TRUE(client->closedSilently());

    EXPECT_EQ(recorded("logout").size(), 1u);
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(stat("ftp_sessions"), 0);
    EXPECT_EQ(listener_->Len(), 0u);
    // Exactly one slot came back.
    EXPECT_TRUE(limiter->Acquire("127.0.0.1"));
    EXPECT_FALSE(limiter->Acquire("127.0.0.1"));

    // A closed connection takes no new session.
    listener_->login(conn->RemoteAddr(), "alice", true);
    EXPECT_TRUE(sessions::List().empty());
}

TEST_F(TrackingTest, SessionsRegisterAndEndExactlyOnceWhenCloseRacesLogin) {
    listen(security::NewConnLimiter(0, 1));
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<Client> client;
        ConnPtr conn = admit(client);
        ASSERT_TRUE(conn);
        const std::string addr = conn->RemoteAddr();
        std::thread loginThread([&] { listener_->login(addr, "racer", true); });
        std::thread closeThread([&] { (void)conn->Close(); });
        loginThread.join();
        closeThread.join();
        ASSERT_TRUE(client->closedSilently());
    }
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(stat("active_sessions"), 0);
    EXPECT_EQ(listener_->Len(), 0u);

    std::map<std::string, int> logins, logouts;
    for (const auto& r : recorded("login")) logins[r.Session]++;
    for (const auto& r : recorded("logout")) logouts[r.Session]++;
    logins.erase("");  // logins that found their connection already gone
    EXPECT_EQ(logins, logouts);
    for (const auto& [id, n] : logouts) EXPECT_EQ(n, 1) << id;
}

TEST_F(TrackingTest, ALoginThatLosesTheRaceWithCloseRegistersNothing) {
    listen(nullptr);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    listener_->login(conn->RemoteAddr(), "alice", true);

    // The second login ends alice's session first; the connection closes
    // right then, between that and the new session.
    api::SetAuditSink([conn](const api::ActivityRecord& r) {
        if (r.Type == "logout") (void)conn->Close();
    });
    listener_->login(conn->RemoteAddr(), "bob", true);
    api::SetAuditSink(nullptr);

    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(stat("active_sessions"), 0);
    EXPECT_EQ(recorded("login").size(), 1u);
    EXPECT_EQ(recorded("logout").size(), 1u);
    EXPECT_TRUE(client->closedSilently());
}

TEST_F(TrackingTest, KillingASessionClosesItsConnection) {
    listen(nullptr);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    listener_->login(conn->RemoteAddr(), "alice", true);
    const std::string id = listener_->sessionOf(conn->RemoteAddr());

    EXPECT_TRUE(sessions::Kill(id).ok());
    EXPECT_TRUE(client->closedSilently());
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(listener_->Len(), 0u);
    ASSERT_EQ(recorded("logout").size(), 1u);
    EXPECT_EQ(recorded("logout")[0].Session, id);
}

TEST_F(TrackingTest, AConnectionDroppedWithoutCloseStillCleansUp) {
    auto limiter = security::NewConnLimiter(0, 1);
    listen(limiter);
    std::unique_ptr<Client> client;
    ConnPtr conn = admit(client);
    ASSERT_TRUE(conn);
    listener_->login(conn->RemoteAddr(), "alice", true);
    const std::string addr = conn->RemoteAddr();

    conn.reset();
    EXPECT_TRUE(client->closedSilently());
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(listener_->Len(), 0u);
    EXPECT_EQ(listener_->sessionOf(addr), "");
    EXPECT_EQ(recorded("logout").size(), 1u);
    EXPECT_TRUE(limiter->Acquire("127.0.0.1"));
}

TEST_F(TrackingTest, CloseAllEndsEverythingAndAdmitsNothingMore) {
    listen(nullptr);
    std::unique_ptr<Client> a, b;
    ConnPtr connA = admit(a);
    ConnPtr connB = admit(b);
    ASSERT_TRUE(connA && connB);
    listener_->login(connA->RemoteAddr(), "alice", true);
    EXPECT_EQ(listener_->Len(), 2u);

    auto pending = acceptLater();
    listener_->CloseAll();

    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(base::kClosed));
    EXPECT_EQ(result.error().message(),
              "accept tcp 127.0.0.1:" + std::to_string(port_) + ": use of closed network connection");
    EXPECT_TRUE(a->closedSilently());
    EXPECT_TRUE(b->closedSilently());
    EXPECT_EQ(listener_->Len(), 0u);
    EXPECT_TRUE(sessions::List().empty());
    EXPECT_EQ(recorded("logout").size(), 1u);

    auto later = acceptLater().get();
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().is(base::kClosed));
}

}  // namespace
}  // namespace tessaline::server
