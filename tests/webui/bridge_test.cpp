// The browser-mode bridge over real HTTP and WebSocket connections: who gets
// in (token, Host header, Origin), what the page's files are sent with, the
// service's answers passed through unchanged, the event socket, blocked and
// slow callers, and downloads; and the command line's refusal of addresses
// other computers could reach.
#include "webui/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <set>

#include "app/service_fixture.hpp"
#include "base/json.hpp"
#include "events/ws_fixture.hpp"
#include "support/http_client.hpp"
#include "webui/ui.hpp"

using namespace tessaline;

namespace {

using base::OrderedJson;
using events::wstest::WSClient;
using testsupport::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Browser mode's host, except that its folder dialog waits until released.
class WaitingHost final : public app::Host {
public:
    explicit WaitingHost(std::shared_ptr<webui::EventHub> events) : events_(std::move(events)) {}
    void Emit(std::string_view event, const OrderedJson& value) override { events_->Publish(event, value); }
    base::Error OpenURL(std::string_view) override { return {}; }
    base::Result<std::string> PickFile(std::string_view, std::string_view, std::string_view) override { return ""; }
    base::Result<std::string> PickFolder(std::string_view) override {
        entered.count_down();
        release.wait();
        return "/chosen";
    }
    base::Result<std::string> SaveFile(std::string_view, std::string_view) override { return ""; }

    std::latch entered{1};
    std::latch release{1};

private:
    const std::shared_ptr<webui::EventHub> events_;
};

// A desktop service behind a bridge on a free loopback port.
struct Bridge {
    app::testing::Fixture f;
    std::shared_ptr<webui::EventHub> events = std::make_shared<webui::EventHub>();
    std::shared_ptr<webui::Downloads> downloads = *webui::Downloads::Create();
    std::shared_ptr<app::Host> host;
    std::shared_ptr<app::Service> service;
    base::Listener listener = *base::listenTCP("127.0.0.1", 0);
    std::string address = listener.addr;
    webui::BridgeServer server;

    using HostMaker = std::function<std::shared_ptr<app::Host>(std::shared_ptr<webui::EventHub>)>;
    explicit Bridge(const HostMaker& makeHost = {}, const api::Limits& limits = {})
        : host(makeHost ? makeHost(events) : std::make_shared<webui::BrowserHost>(events, downloads)),
          service(app::Service::New(host, f.store, std::make_shared<app::LogBuffer>())),
          server(listener,
                 {.address = address,
                  .token = std::string(kToken),
                  .operations = std::make_shared<app::Operations>(service),
                  .events = events,
                  .downloads = downloads},
                 limits) {}
    ~Bridge() {
        server.Stop();
        (void)service->ServiceShutdown();
    }

    HttpResponse request(const std::string& method, const std::string& target, Headers headers = {},
                         const std::string& body = "") const {
        if (std::ranges::none_of(headers, [](const auto& h) { return h.first == "Host"; }))
            headers.emplace_back("Host", address);
        return testsupport::httpRequest(listener.port, testsupport::requestText(method, target, headers, body));
    }
    // A call as the page makes it.
    HttpResponse call(const std::string& op, const OrderedJson& args = OrderedJson::array()) const {
        return request("POST", "/api/call", {{"X-Tessaline-Token", std::string(kToken)}, {"Origin", origin()}},
                       OrderedJson{{"op", op}, {"args", args}}.dump());
    }
    std::string origin() const { return "http://" + address; }
};

OrderedJson bodyOf(const HttpResponse& response) { return OrderedJson::parse(response.body); }

TEST(BrowserBridge, OnlyTheTokenHolderOnTheExactAddressGetsIn) {
    Bridge b;
    const std::string token(kToken);
    std::string wrongToken = token;
    wrongToken.back() = 'f' == wrongToken.back() ? 'e' : 'f';
    const std::string body = R"({"op": "SetAppPassword", "args": ["", "app-password"]})";
    const std::string port = std::to_string(b.listener.port);
    struct Case {
        std::string name;
        Headers headers;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"no token", {}, 403, "wrong token\n"},
        {"empty token", {{"X-Tessaline-Token", ""}}, 403, "wrong token\n"},
        {"wrong token", {{"X-Tessaline-Token", wrongToken}}, 403, "wrong token\n"},
        {"token cut short", {{"X-Tessaline-Token", token.substr(0, 63)}}, 403, "wrong token\n"},
        {"token with more", {{"X-Tessaline-Token", token + "0"}}, 403, "wrong token\n"},
        {"other name for this computer", {{"X-Tessaline-Token", token}, {"Host", "localhost:" + port}}, 403,
         "host not allowed\n"},
        {"rebound name", {{"X-Tessaline-Token", token}, {"Host", "attacker.example:" + port}}, 403,
         "host not allowed\n"},
        {"other port", {{"X-Tessaline-Token", token}, {"Host", "127.0.0.1:1"}}, 403, "host not allowed\n"},
        {"no host", {{"X-Tessaline-Token", token}, {"Host", ""}}, 403, "host not allowed\n"},
        {"foreign origin", {{"X-Tessaline-Token", token}, {"Origin", "http://attacker.example"}}, 403,
         "origin not allowed\n"},
        {"opaque origin", {{"X-Tessaline-Token", token}, {"Origin", "null"}}, 403, "origin not allowed\n"},
        {"https origin", {{"X-Tessaline-Token", token}, {"Origin", "https://" + b.address}}, 403,
         "origin not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse answer = b.request("POST", "/api/call", c.headers, body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.text);
    }
    // None of them reached the service.
    EXPECT_FALSE(b.service->State().LockEnabled);

    // The page's own origin with the token, and a client that sends no origin.
    EXPECT_EQ(b.request("POST", "/api/call", {{"X-Tessaline-Token", token}}, body).status, 200);
    EXPECT_TRUE(b.service->State().LockEnabled);
    EXPECT_EQ(b.call("State").status, 200);
}

TEST(BrowserBridge, CallsAnswerTheServiceUnchanged) {
    Bridge b;
    const HttpResponse state = b.call("State");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Cache-Control"), "no-store");
    EXPECT_EQ(bodyOf(state)["result"]["locked"], false);

    struct Case {
        std::string op;
        OrderedJson args;
        std::string error;
    };
    const Case cases[] = {
        {"SaveProfile", OrderedJson::array({OrderedJson::object(), 7}),
         "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before "
         "saving"},
        {"Frobnicate", OrderedJson::array(), "unknown operation \"Frobnicate\""},
        {"Stop", OrderedJson::object(), "the arguments of Stop must be a JSON array"},
        {"PickFolder", OrderedJson::array(), "browser mode has no file dialogs: choose in the page"},
        {"ListFolder", OrderedJson::array({b.f.dir.file("missing"), false}),
         "folder \"" + b.f.dir.file("missing") + "\" does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const HttpResponse answer = b.call(c.op, c.args);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer), (OrderedJson{{"error", c.error}}));
    }

    // The growing wait after wrong app passwords reaches the page as it is worded.
    ASSERT_EQ(bodyOf(b.call("SetAppPassword", {"", "app-password"})), (OrderedJson{{"result", nullptr}}));
    ASSERT_EQ(b.call("Lock").status, 200);
    EXPECT_EQ(bodyOf(b.call("Unlock", {"wrong"}))["error"], "that password is not correct");
    EXPECT_EQ(bodyOf(b.call("ListFolder", {"/", false}))["error"],
              "Tessaline is locked: enter the app password to continue");

    // Bodies the bridge cannot read.
    const Headers withToken = {{"X-Tessaline-Token", std::string(kToken)}};
    EXPECT_EQ(b.request("POST", "/api/call", withToken, "{").status, 400);
    EXPECT_EQ(b.request("POST", "/api/call", withToken, R"({"args": []})").status, 400);
    EXPECT_EQ(b.request("POST", "/api/call", withToken, std::string(5 << 20, ' ')).status, 413);
    EXPECT_EQ(b.request("GET", "/api/call", withToken).status, 405);
}

TEST(BrowserBridge, PageFilesNeedNoTokenButCarryAStrictPolicy) {
    Bridge b;
    const HttpResponse page = b.request("GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Tessaline</title>"), std::string::npos);
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    const std::string policy = page.header("Content-Security-Policy").value_or("");
    for (const std::string& part : std::vector<std::string>{"default-src 'self'", "script-src 'self'", "connect-src 'self' ws://" + b.address,
                                   "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"}) {
        EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
    }

    const HttpResponse script = b.request("GET", "/app.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type").value_or("").rfind("text/javascript", 0), 0u);
    EXPECT_TRUE(script.header("Content-Security-Policy"));

    EXPECT_EQ(b.request("GET", "/no-such-file.js").status, 404);
    EXPECT_EQ(b.request("GET", "/api/no-such-route").status, 404);
    EXPECT_EQ(b.request("POST", "/").status, 405);
    EXPECT_EQ(b.request("GET", "/", {{"Host", "attacker.example"}}).status, 403);
    EXPECT_EQ(b.request("GET", "/", {{"Origin", "http://attacker.example"}}).status, 403);
}

TEST(BrowserBridge, EventSocketOnlyWithTheToken) {
    Bridge b;
    struct Case {
        std::string name, target;
        std::optional<std::string> origin;
        unsigned status;
    };
    const std::string token(kToken);
    const Case cases[] = {
        {"no token", "/api/events", std::nullopt, 403},
        {"wrong token", "/api/events?token=" + std::string(64, '0'), std::nullopt, 403},
        {"foreign origin", "/api/events?token=" + token, "http://attacker.example", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WSClient client(static_cast<unsigned short>(b.listener.port));
        EXPECT_EQ(client.connect({.origin = c.origin, .target = c.target}), c.status);
    }
    EXPECT_EQ(b.request("GET", "/api/events?token=" + token).status, 426);

    WSClient page(static_cast<unsigned short>(b.listener.port));
    ASSERT_EQ(page.connect({.origin = b.origin(), .target = "/api/events?token=" + token}), 101u);
    ASSERT_EQ(b.call("SetAppPassword", {"", "app-password"}).status, 200);
    for (;;) {
        auto message = page.next();
        ASSERT_TRUE(message) << "the socket ended";
        const OrderedJson event = OrderedJson::parse(*message);
        ASSERT_TRUE(event.contains("event") && event.contains("value")) << *message;
        if (event["event"] == "state" && event["value"]["lockEnabled"] == true) break;
    }
    // Stopping the bridge closes the socket.
    b.server.Stop();
    page.waitClosed();
    EXPECT_TRUE(page.closed());
}

TEST(BrowserBridge, ABlockedCallHoldsUpNeitherCallsNorEvents) {
    std::shared_ptr<WaitingHost> host;
    Bridge b([&](std::shared_ptr<webui::EventHub> events) { return host = std::make_shared<WaitingHost>(events); });
    WSClient page(static_cast<unsigned short>(b.listener.port));
    ASSERT_EQ(page.connect({.target = "/api/events?token=" + std::string(kToken)}), 101u);

    auto blocked = std::async(std::launch::async, [&] { return b.call("PickFolder"); });
    host->entered.wait();
    // While the dialog waits: another call is answered and its event sent.
    EXPECT_EQ(bodyOf(b.call("SetAppPassword", {"", "app-password"})), (OrderedJson{{"result", nullptr}}));
    for (;;) {
        auto message = page.next();
        ASSERT_TRUE(message) << "the socket ended";
        const OrderedJson event = OrderedJson::parse(*message);
        if (event["event"] == "state" && event["value"]["lockEnabled"] == true) break;
    }
    host->release.count_down();
    EXPECT_EQ(bodyOf(blocked.get()), (OrderedJson{{"result", "/chosen"}}));
}

TEST(BrowserBridge, ClientsThatSendTooSlowlyAreClosed) {
    api::Limits limits;
    limits.headerTimeout = std::chrono::milliseconds(200);
    limits.requestTimeout = std::chrono::milliseconds(400);
    Bridge b({}, limits);
    const std::string start = "POST /api/call HTTP/1.1\r\nHost: " + b.address + "\r\n";
    const std::string body = R"({"op": "State", "args": []})";
    struct Case {
        std::string name, sent;
    };
    const Case cases[] = {
        {"headers never end", start + "X-Tessaline-Token: " + std::string(kToken) + "\r\n"},
        {"body never ends", start + "X-Tessaline-Token: " + std::string(kToken) + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)},
        {"nothing at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HttpConnection connection(b.listener.port);
        ASSERT_TRUE(connection.send(c.sent));
        EXPECT_TRUE(connection.waitClosed());
    }
    // Meanwhile the bridge answers others.
    EXPECT_EQ(b.call("State").status, 200);
}

TEST(BrowserBridge, ExportedLogIsADownloadFetchedOnceWithTheToken) {
    Bridge b;
    const HttpResponse exported = b.call("ExportLogs");
    ASSERT_EQ(exported.status, 200);
    const OrderedJson answer = bodyOf(exported);
    ASSERT_TRUE(answer.contains("download")) << exported.body;
    const std::string url = answer["download"].get<std::string>();
    ASSERT_TRUE(url.starts_with("/api/download?id=")) << url;

    EXPECT_EQ(b.request("GET", url).status, 403);
    EXPECT_EQ(b.request("GET", url + "&token=" + std::string(64, '0')).status, 403);
    const HttpResponse file = b.request("GET", url + "&token=" + std::string(kToken));
    ASSERT_EQ(file.status, 200);
    EXPECT_TRUE(file.body.starts_with("time,level,message")) << file.body;
    const std::string disposition = file.header("Content-Disposition").value_or("");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"")) << disposition;
    EXPECT_TRUE(disposition.ends_with(".csv\"")) << disposition;
    EXPECT_EQ(file.header("Cache-Control"), "no-store");
    // Once only, and never a file outside the download folder.
    EXPECT_EQ(b.request("GET", url + "&token=" + std::string(kToken)).status, 404);
    EXPECT_EQ(b.request("GET", "/api/download?id=../../etc/passwd&token=" + std::string(kToken)).status, 404);
}

TEST(BrowserModeOptions, OnlyLoopbackAddresses) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        int port;
        bool browser;
    };
    const Case accepted[] = {
        {{"ui"}, "127.0.0.1", 0, true},
        {{"ui", "--no-browser"}, "127.0.0.1", 0, false},
        {{"ui", "--listen", "127.0.0.1:8765"}, "127.0.0.1", 8765, true},
        {{"ui", "--listen", "127.8.9.10:0", "--no-browser"}, "127.8.9.10", 0, false},
        {{"ui", "--listen", "[::1]:8765"}, "::1", 8765, true},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.args.back());
        auto options = webui::ParseOptions(c.args);
        ASSERT_TRUE(options) << options.error().message();
        EXPECT_EQ(options->host, c.host);
        EXPECT_EQ(options->port, c.port);
        EXPECT_EQ(options->openBrowser, c.browser);
    }
    const std::vector<std::string> refusedAddresses = {
        "0.0.0.0:8765", "192.168.1.20:8765", "[::]:8765", "localhost:8765", "example.com:80",
        "127.0.0.1",    "127.0.0.1:",        "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x", "[::ffff:10.0.0.1]:80",
    };
    for (const auto& address : refusedAddresses) {
        SCOPED_TRACE(address);
        auto options = webui::ParseOptions({"ui", "--listen", address});
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message(),
                  "--listen takes a loopback address and port such as 127.0.0.1:8765, not \"" + address +
                      "\": browser mode serves only this computer");
    }
    EXPECT_EQ(webui::ParseOptions({"ui", "--listen"}).error().message(), "--listen needs a value");
    EXPECT_EQ(webui::ParseOptions({"ui", "--lisen", "x"}).error().message(), "ui does not know \"--lisen\"");
}

}  // namespace

namespace {

TEST(BrowserDownloads, NamesStayInsideTheirOwnFolder) {
    auto downloads = *tessaline::webui::Downloads::Create();
    struct Case {
        std::string given, name;
    };
    const Case cases[] = {
        {"tessaline-log-2027-01-03.csv", "tessaline-log-2027-01-03.csv"},
        {"../../etc/passwd", "download.._.._etc_passwd"},
        {"a\"b\r\nc;d.csv", "a_b__c_d.csv"},
        {".hidden", "download.hidden"},
        {"", "download"},
        {"Übersicht.csv", "__bersicht.csv"},
    };
    std::vector<std::string> folders;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto reserved = downloads->Reserve(c.given);
        ASSERT_TRUE(reserved);
        const auto& [id, file] = *reserved;
        EXPECT_EQ(file.name, c.name);
        const std::filesystem::path path(file.path);
        EXPECT_EQ(path.filename(), c.name);
        EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
        EXPECT_EQ(path.parent_path().filename(), id);
        folders.push_back(path.parent_path().parent_path().string());
        // Handed over once.
        auto taken = downloads->Take(id);
        ASSERT_TRUE(taken);
        EXPECT_FALSE(downloads->Take(id));
        tessaline::webui::Downloads::Remove(*taken);
        EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    }
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), 1u);
}

}  // namespace
