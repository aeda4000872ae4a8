// Webhook delivery against real receivers on loopback addresses, over HTTP
// and over HTTPS with a certificate that the clients made in this process
// trust; and the outbound checks that keep deliveries away from addresses
// and ports they must not reach.
#include "events/webhook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cert/selfsigned.hpp"
#include "events/webhook_request.hpp"
#include "support/http_receiver.hpp"
#include "support/scratch.hpp"

namespace tessaline::events {
namespace {

using testsupport::HttpReceiver;
using Reply = HttpReceiver::Reply;
using Request = HttpReceiver::Request;

// The text must be valid RFC 3339, because the parse result is dereferenced without a test; the
// caller passes a literal.
base::TimePoint at(std::string_view text) { return *base::parseRFC3339(text); }

// Each call makes a fresh pair, so a second identity is not covered by the trust file written for
// the first. A failure throws, which ends the calling test instead of leaving it with an empty
// certificate.
HttpReceiver::TLSIdentity newIdentity() {
    auto made = cert::generateSelfSigned();
    if (!made) throw std::runtime_error(made.error().message());
    return {made->certificate, made->key};
}

// The receivers' certificate (for localhost, 127.0.0.1 and ::1), trusted by
// every client made after the first call.
const HttpReceiver::TLSIdentity& trustedIdentity() {
    // The initializer runs once, at the first call. SSL_CERT_FILE has to be set before the clients
    // are made, so tests that use TLS call this function before they declare their Sender.
    static const HttpReceiver::TLSIdentity identity = [] {
        HttpReceiver::TLSIdentity made = newIdentity();
        // Static, because SSL_CERT_FILE goes on naming a file in this directory after the lambda
        // has returned.
        static const testsupport::TempDir dir("webhook-trust");
        const std::string path = dir.file("trusted.pem");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the environment variable points to the file.
        std::ofstream(path) << made.certificatePEM;
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
        return made;
    }();
    return identity;
}

std::string origin(const HttpReceiver& receiver, std::string_view scheme = "http",
                   std::string_view host = "127.0.0.1") {
    return base::format("%s://%s:%d", scheme, host, receiver.port());
}

// Method, secret, headers, timeout and retry keep their defaults until a test sets them; with the
// default method the receiver sees a POST. The receivers listen on loopback, which a trigger
// reaches only with localNetwork set to true.
config::TriggerConfig webhookTrigger(std::string url, bool localNetwork) {
    config::TriggerConfig t;
    t.Name = "notify";
    t.Enabled = true;
    t.Events = {"upload"};
    t.Action.Type = "webhook";
    t.Action.URL = std::move(url);
    t.LocalNetwork = localNetwork;
    return t;
}

// The fixed time makes the JSON body predictable to the last character. The fields not set here
// still appear in it, as "dest":"" and "size":0.
const Event kUpload{.Type = "upload",
                    .User = "alice",
                    .Path = "/docs/report.pdf",
                    .Protocol = "sftp",
                    .Timestamp = at("2026-03-04T05:06:07.25Z")};

// The trigger engine's side of deliveries: its two clients, its context
// and the context of the trigger's queue.
struct Sender {
    // Kept as a member so that successive deliveries of one Sender share the clients and with them
    // their idle connections, which the tests on reuse count.
    WebhookClients clients;
    // The two contexts are cancelled separately, and the delivery reports which one ended: a wait
    // cut short by this one gives "trigger engine stopped", by the queue's "trigger removed".
    base::ContextPtr engine = base::Context::withCancel(base::Context::background());
    base::ContextPtr queue = base::Context::withCancel(base::Context::background());

    // Blocks until the delivery is over, retries and the waits between them included. Tests that
    // must act in the meantime run it through std::async. An empty message in the result means
    // success.
    base::Error deliver(const config::TriggerConfig& trigger) {
        return executeWebhookWithStop(clients, engine, queue, trigger, kUpload);
    }
};

// Computes the expected signature directly with OpenSSL, apart from the code under test. The
// buffer has room for the largest digest; HMAC sets length to the 32 bytes of SHA-256, so the
// result has 64 hex digits.
std::string hmacHex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Cut to whole seconds, so a timestamp taken between two calls may equal either of them;
// comparisons need >= and <=.
int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A port on which nothing listens.
int closedPort() {
    // The receiver gets a port and gives it up when it is destroyed on return. Nothing reserves
    // the port afterwards, so a test should start its other receivers first, or one of them might
    // be given this number.
    HttpReceiver gone([](const Request&) { return Reply{}; });
    return gone.port();
}

// Installs a guard for one scope.
class GuardedPorts {
public:
    explicit GuardedPorts(std::vector<int> ports) {
        // The list is captured by value because the guard is called long after the constructor's
        // parameter is gone. The address is ignored: a listed port counts as own on whatever host.
        SetSelfTargetGuard([ports](std::string_view, int64_t port) {
            return std::find(ports.begin(), ports.end(), port) != ports.end();
        });
    }
    // The guard is global, and this sets it to null rather than back to an earlier one, so two of
    // these scopes must not overlap.
    ~GuardedPorts() { SetSelfTargetGuard(nullptr); }
};

TEST(WebhookDelivery, SignedBodyArrivesAsSentAndTheConnectionIsReused) {
    const auto& identity = trustedIdentity();
    // A 204 has no body, so nothing is left to read after the headers and the connection can serve
    // the second delivery.
    HttpReceiver receiver([](const Request&) { return Reply{.status = 204}; }, &identity);
    Sender sender;
    auto trigger = webhookTrigger(origin(receiver, "https", "localhost") + "/hooks/in?src=t", true);
    // Lower case on purpose: the request must arrive as "PUT".
    trigger.Action.Method = "put";
    trigger.Action.Secret = "s3cret";
    // Both names are in lower case. One is new to the request and the other collides with a
    // default header, which shows the canonical spelling and the replacement.
    trigger.Action.Headers = {{"x-request-source", "tests"}, {"content-type", "application/vnd.tessaline+json"}};

    // The clock is read on both sides of the deliveries, which gives the range for the timestamp
    // header without a fixed tolerance.
    const int64_t before = unixSeconds();
    ASSERT_EQ(sender.deliver(trigger).message(), "");
    ASSERT_EQ(sender.deliver(trigger).message(), "");
    const int64_t after = unixSeconds();

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/hooks/in?src=t");
    EXPECT_EQ(r.header("Host"), base::format("localhost:%d", receiver.port()));
    // Compared as text, not as parsed JSON, so that key order and number format count too. The
    // keys are sorted, and unset fields are sent rather than left out.
    EXPECT_EQ(r.body,
              R"({"dest":"","event":"upload","path":"/docs/report.pdf","protocol":"sftp","size":0,)"
              R"("timestamp":"2026-03-04T05:06:07.25Z","trigger":"notify","user":"alice"})");
    EXPECT_EQ(r.header("User-Agent"), "Tessaline-Triggers/1.0");
    // The trigger's own header replaced the default one, and its name is written canonically.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return base::equalFold(h.first, "Content-Type"); }),
              1);
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.tessaline+json");
    EXPECT_THAT(r.headers, testing::Contains(std::pair<std::string, std::string>("X-Request-Source", "tests")));

    const auto timestamp = r.header("X-Tessaline-Timestamp");
    // The header is optional and is dereferenced below, so the test has to stop here if it is
    // absent.
    ASSERT_TRUE(timestamp);
    EXPECT_GE(std::stoll(*timestamp), before);
    EXPECT_LE(std::stoll(*timestamp), after);
    // The signed text is the timestamp header, a dot and the body. For a timestamp of 1700000000
    // it begins with 1700000000.{"dest":"". Using the received body shows that the signature fits
    // the bytes that were really sent.
    EXPECT_EQ(r.header("X-Tessaline-Signature"), "sha256=" + hmacHex("s3cret", *timestamp + "." + r.body));

    // The second delivery went over the first one's idle connection.
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(receiver.connectionsAccepted(), 1);
}

// An HTTP error status is reported by itself, without the "request failed:" prefix that failed
// connections and refused redirects get.
TEST(WebhookDelivery, ServerErrorsAreRetriedAndTheLastOneReported) {
    HttpReceiver receiver([](const Request&) { return Reply{.status = 500}; });
    Sender sender;
    auto trigger = webhookTrigger(origin(receiver) + "/hook", true);
    // Retry counts the attempts after the first one, so 2 gives 1 + 2 = 3 requests.
    trigger.Action.Retry = 2;

    EXPECT_EQ(sender.deliver(trigger).message(), "HTTP 500");
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const Request& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_FALSE(r.header("X-Tessaline-Signature")) << "no secret, no signature";
    }
}

TEST(WebhookDelivery, RedirectsFollowThePolicy) {
    // Atomic because the test writes it while the receiver, which answers during a blocking
    // deliver(), reads it from another thread. Declared before the receiver, whose handler holds a
    // reference to it.
    std::atomic<int> self{0};  // this receiver's port, known once it listens
    HttpReceiver receiver([&self](const Request& r) {
        // The locations without a host are relative and are resolved against the URL that was
        // requested.
        auto to = [](std::string location) {
            return std::vector<std::pair<std::string, std::string>>{{"Location", std::move(location)}};
        };
        if (r.target == "/same") return Reply{.status = 307, .headers = to("/end")};
        if (r.target == "/see") return Reply{.status = 303, .headers = to("/end")};
        if (r.target == "/other")
            return Reply{.status = 307, .headers = to(base::format("http://localhost:%d/end", self.load()))};
        // Three redirects in a row: /hop1, /hop2 and /hop3 are requested, and the answer of /hop3
        // is the one refused. The receiver thus sees 3 requests, and the error names /hop4, which
        // is never asked for.
        if (r.target == "/hop1") return Reply{.status = 302, .headers = to("/hop2")};
        if (r.target == "/hop2") return Reply{.status = 301, .headers = to("/hop3")};
        if (r.target == "/hop3") return Reply{.status = 308, .headers = to("/hop4")};
        if (r.target == "/meta") return Reply{.status = 302, .headers = to("http://169.254.169.254/latest")};
        return Reply{};
    });
    // Must come before the first delivery, or /other would redirect to port 0.
    self = receiver.port();
    const std::string base = origin(receiver);

    // The request count includes the first request. Cases that expect an error leave out the last
    // three fields, which the loop does not reach for them.
    const struct {
        const char* name;
        std::string path;
        std::string error;
        size_t requests;
        std::string finalMethod;  // when the delivery succeeds
        bool bodyKept;
        bool ownHeadersKept;
    } cases[] = {
        {"307 on the same host repeats the request", "/same", "", 2, "POST", true, true},
        {"303 turns into a GET without body", "/see", "", 2, "GET", false, true},
        {"another host gets neither signature nor own headers", "/other", "", 2, "POST", true, false},
        {"the third redirect is refused", "/hop1", "request failed: Post \"" + base + "/hop4\": too many redirects", 3},
        {"the new URL is checked", "/meta",
         "request failed: Post \"http://169.254.169.254/latest\": webhook URL points to non-public IP "
         "169.254.169.254",
         1},
    };
    Sender sender;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trigger = webhookTrigger(base + c.path, true);
        trigger.Action.Secret = "k";
        trigger.Action.Headers = {{"Accept", "application/json"}, {"X-Custom", "1"}};
        // The receiver keeps the requests of earlier cases. "/same" adds two, so "/see" starts
        // with seen == 2 and its own requests are all[2] and all[3].
        const size_t seen = receiver.requests().size();

        EXPECT_EQ(sender.deliver(trigger).message(), c.error);
        const auto all = receiver.requests();
        ASSERT_EQ(all.size() - seen, c.requests);
        // A refused redirect has no final request to compare.
        if (!c.error.empty()) continue;

        const Request& first = all[seen];
        const Request& last = all.back();
        EXPECT_EQ(last.target, "/end");
        EXPECT_EQ(last.method, c.finalMethod);
        // A 303 drops the body and its length together; 307 must repeat the body unchanged, also
        // on another host.
        EXPECT_EQ(last.body, c.bodyKept ? first.body : "");
        EXPECT_EQ(last.header("Content-Length").has_value(), c.bodyKept);
        EXPECT_EQ(last.header("X-Tessaline-Signature").has_value(), c.ownHeadersKept);
        EXPECT_EQ(last.header("X-Tessaline-Timestamp").has_value(), c.ownHeadersKept);
        EXPECT_EQ(last.header("X-Custom").has_value(), c.ownHeadersKept);
        // Accept is expected at each final target, even where X-Custom was removed, and
        // Content-Type even on the GET that has no body.
        EXPECT_EQ(last.header("Accept"), "application/json");
        EXPECT_EQ(last.header("User-Agent"), "Tessaline-Triggers/1.0");
        EXPECT_EQ(last.header("Content-Type"), "application/json");
    }
}

// The trigger allows plain HTTP on the local network, as other tests show, so the refusal here
// comes from the change of scheme and not from the target's URL alone.
TEST(WebhookDelivery, RedirectFromHTTPSToHTTPIsRefusedEvenOnTheLocalNetwork) {
    const auto& identity = trustedIdentity();
    HttpReceiver plain([](const Request&) { return Reply{}; });
    const std::string target = origin(plain) + "/end";
    // A 308 would have the request repeated with its body, so following it would send over plain
    // HTTP what was meant for TLS.
    HttpReceiver secure([&](const Request&) { return Reply{.status = 308, .headers = {{"Location", target}}}; },
                        &identity);
    Sender sender;

    EXPECT_EQ(sender.deliver(webhookTrigger(origin(secure, "https") + "/start", true)).message(),
              "request failed: Post \"" + target + "\": redirect from https to http refused");
    EXPECT_EQ(secure.requests().size(), 1u);
    // The redirect is refused before anything is sent to the new target.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(WebhookDelivery, ServerCertificatesAreVerified) {
    // Called before the Sender below is made, so that its clients already trust this certificate.
    // The stranger's certificate never enters the trust file.
    const auto& trusted = trustedIdentity();
    const HttpReceiver::TLSIdentity stranger = newIdentity();
    HttpReceiver unknownIssuer([](const Request&) { return Reply{}; }, &stranger);
    // The trusted certificate names 127.0.0.1 but not 127.0.0.2.
    HttpReceiver otherAddress([](const Request&) { return Reply{}; }, &trusted, "127.0.0.2");
    HttpReceiver named([](const Request&) { return Reply{}; }, &trusted);
    Sender sender;

    const struct {
        const char* name;
        std::string url;
        std::string error;
    } cases[] = {
        {"certificate of an unknown issuer", origin(unknownIssuer, "https", "localhost") + "/",
         "tls: failed to verify certificate: self-signed certificate"},
        {"certificate for other addresses", origin(otherAddress, "https", "127.0.0.2") + "/",
         "tls: failed to verify certificate: IP address mismatch"},
        {"certificate for the name", origin(named, "https", "localhost") + "/", ""},
        {"certificate for the address", origin(named, "https", "127.0.0.1") + "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error quotes the URL as configured, so the expected text is built from the case.
        const std::string expected = c.error.empty() ? "" : "request failed: Post \"" + c.url + "\": " + c.error;
        EXPECT_EQ(sender.deliver(webhookTrigger(c.url, true)).message(), expected);
    }
    // Verification fails during the handshake, so no HTTP request, and with it no body or
    // signature, gets to the receiver.
    EXPECT_TRUE(unknownIssuer.requests().empty());
    EXPECT_TRUE(otherAddress.requests().empty());
    // One request each from the two cases that succeed, by name and by address.
    EXPECT_EQ(named.requests().size(), 2u);
}

TEST(WebhookDelivery, ResponseBodyIsReadOnlyInPart) {
    // The first reply is complete with 8 MiB. The second sends 65536 bytes but announces 131072,
    // so a client that insisted on the whole body would wait for 65536 bytes that do not come.
    const struct {
        const char* name;
        Reply reply;
    } cases[] = {
        {"a body far beyond the limit", Reply{.body = std::string(8 << 20, 'x')}},
        // Nothing unread waits on the connection, yet it is in the middle of a response.
        {"the rest of the body still to come", Reply{.body = std::string(64 << 10, 'x'), .announcedLength = 128 << 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case so that connections are counted from zero. It is destroyed
        // before the loop moves on, so the reference to c stays valid.
        HttpReceiver receiver([&c](const Request&) { return c.reply; });
        Sender sender;
        auto trigger = webhookTrigger(origin(receiver) + "/hook", true);
        // Bounds the attempt, so that a client waiting for the rest of the body would fail the
        // test instead of hanging.
        trigger.Action.Timeout = 5;

        EXPECT_EQ(sender.deliver(trigger).message(), "");
        EXPECT_EQ(sender.deliver(trigger).message(), "");
        // The connection with the unread rest was closed, not used again.
        EXPECT_EQ(receiver.connectionsAccepted(), 2);
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Connections are numbered from 1, so 2 means that the second delivery opened its own.
        EXPECT_EQ(requests[1].connection, 2);
    }
}

TEST(WebhookDelivery, ConnectionClosedByTheServerIsNotReused) {
    HttpReceiver receiver([](const Request&) { return Reply{.closeAfter = true}; });
    Sender sender;
    const auto trigger = webhookTrigger(origin(receiver) + "/hook", true);

    EXPECT_EQ(sender.deliver(trigger).message(), "");
    // Without this wait the second delivery would race with the close of the first connection, and
    // the result would depend on timing.
    ASSERT_TRUE(receiver.waitForClosed(1));
    EXPECT_EQ(sender.deliver(trigger).message(), "");
    EXPECT_EQ(receiver.connectionsAccepted(), 2);
}

TEST(WebhookDelivery, IdleConnectionsAreBoundedAndClosedOnRequest) {
    constexpr int kParallel = 20;
    // Every request waits for all the others, so each comes on its own connection.
    HttpReceiver receiver([](const Request&) { return Reply{.holdUntilRequests = kParallel}; });
    Sender sender;
    const auto trigger = webhookTrigger(origin(receiver) + "/hook", true);

    // The futures are kept because the destructor of one returned by std::async waits for its
    // task; dropping them in the loop would run the deliveries one after another, and the first
    // would wait for requests that never start.
    std::vector<std::future<base::Error>> deliveries;
    for (int i = 0; i < kParallel; ++i)
        deliveries.push_back(std::async(std::launch::async, [&] { return sender.deliver(trigger); }));
    for (auto& d : deliveries) EXPECT_EQ(d.get().message(), "");
    EXPECT_EQ(receiver.connectionsAccepted(), kParallel);

    // Sixteen stay open for later requests; the client closes the rest.
    ASSERT_TRUE(receiver.waitForClosed(kParallel - 16));
    // With 20 connections and 16 kept, exactly 4 are closed. The wait above proves at least that
    // many, this line that there are no more.
    EXPECT_EQ(receiver.connectionsClosed(), kParallel - 16);
    // The 21st request has to go over one of the sixteen idle connections, so the number accepted
    // stays at 20.
    EXPECT_EQ(sender.deliver(trigger).message(), "");
    EXPECT_EQ(receiver.connectionsAccepted(), kParallel);

    // Closes the connections still idle, which brings the count from 4 to all 20.
    sender.clients.local->CloseIdleConnections();
    EXPECT_TRUE(receiver.waitForClosed(kParallel));
}

TEST(WebhookDelivery, OutboundSafety) {
    HttpReceiver guarded([](const Request&) { return Reply{}; });
    HttpReceiver other([](const Request&) { return Reply{}; });
    // Taken while both receivers are listening, so it cannot be the port of either.
    const int nothing = closedPort();
    const std::string guardedPort = std::to_string(guarded.port());
    const std::string otherPort = std::to_string(other.port());
    const std::string refused = std::to_string(nothing);

    // Errors that start with "SSRF protection:" come from the check of the URL itself, before a
    // request is made. Those that start with "request failed:" arise later, when the name has been
    // resolved or the address is dialled.
    const struct {
        const char* name;
        std::string url;
        bool localNetwork;
        std::string error;
        // For errors that end in the resolver's own wording, which differs between systems; only
        // the part before it is compared.
        bool prefixOnly = false;
        std::string alternative = "";  // where the system may list ::1 before 127.0.0.1
    } cases[] = {
        {"no URL", "", true, "webhook URL is empty"},
        {"the URL check runs first", "http://example.com/hook", false,
         "SSRF protection: only HTTPS URLs are allowed for webhooks"},
        {"cloud metadata, public", "https://169.254.169.254/latest/meta-data", false,
         "SSRF protection: webhook URL points to non-public IP 169.254.169.254"},
        {"cloud metadata, local network", "http://169.254.169.254/latest/meta-data", true,
         "SSRF protection: webhook URL points to non-public IP 169.254.169.254"},
        {"a name for a loopback address, public", "https://localhost:" + otherPort + "/", false,
         "request failed: Post \"https://localhost:" + otherPort +
             "/\": SSRF blocked: localhost resolves to non-public IP 127.0.0.1",
         false,
         "request failed: Post \"https://localhost:" + otherPort +
             "/\": SSRF blocked: localhost resolves to non-public IP ::1"},
        {"own port, local network", "http://127.0.0.1:" + guardedPort + "/", true,
         "request failed: Post \"http://127.0.0.1:" + guardedPort + "/\": webhook blocked: 127.0.0.1:" + guardedPort +
             " is one of Tessaline's own ports"},
        {"own port by name, local network", "http://localhost:" + guardedPort + "/", true,
         "request failed: Post \"http://localhost:" + guardedPort + "/\": webhook blocked: localhost:" + guardedPort +
             " is one of Tessaline's own ports"},
        {"another port, local network", "http://127.0.0.1:" + otherPort + "/", true, ""},
        {"unknown host", "https://no-such-host.invalid/", false,
         "request failed: Post \"https://no-such-host.invalid/\": DNS resolution failed for \"no-such-host.invalid\": ",
         true},
        {"nothing listening", "http://127.0.0.1:" + refused + "/", true,
         "request failed: Post \"http://127.0.0.1:" + refused + "/\": dial tcp 127.0.0.1:" + refused +
             ": connect: connection refused"},
    };
    Sender sender;
    {
        // The guard lasts until the end of this block, so that the checks after it run without
        // one.
        GuardedPorts guard({guarded.port()});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string message = sender.deliver(webhookTrigger(c.url, c.localNetwork)).message();
            if (c.prefixOnly) EXPECT_THAT(message, testing::StartsWith(c.error));
            else if (!c.alternative.empty()) EXPECT_THAT(message, testing::AnyOf(c.error, c.alternative));
            else EXPECT_EQ(message, c.error);
        }
    }
    // Both cases with the own port, by address and by name, were stopped before a request was
    // sent.
    EXPECT_TRUE(guarded.requests().empty());
    // The one request is from "another port, local network". The public case aimed at the same
    // port was refused once localhost had resolved to a loopback address.
    EXPECT_EQ(other.requests().size(), 1u);

    // Without the guard the same port is an ordinary local target.
    EXPECT_FALSE(CurrentSelfTargetGuard());
    EXPECT_EQ(sender.deliver(webhookTrigger("http://127.0.0.1:" + guardedPort + "/", true)).message(), "");
}

TEST(WebhookDial, EveryResolvedAddressIsChecked) {
    // Each text must be a valid address, since the parse result is dereferenced directly.
    auto ips = [](std::initializer_list<const char*> texts) {
        std::vector<security::IPAddr> list;
        for (const char* text : texts) list.push_back(*security::ParseIP(text));
        return list;
    };
    std::vector<std::pair<std::string, int64_t>> asked;
    const SelfTargetGuard guard = [&asked](std::string_view address, int64_t port) {
        asked.emplace_back(std::string(address), port);
        return address == "127.0.0.1" && port == 2222;
    };
    const struct {
        const char* name;
        bool local;
        std::string port;
        std::vector<security::IPAddr> resolved;
        std::string error;
    } cases[] = {
        {"public address", false, "443", ips({"93.184.216.34", "2606:2800:220:1::1"}), ""},
        {"one private address among public ones", false, "443", ips({"93.184.216.34", "192.168.1.9"}),
         "SSRF blocked: hooks.test resolves to non-public IP 192.168.1.9"},
        {"IPv4-mapped private address, public", false, "443", ips({"::ffff:10.0.0.5"}),
         "SSRF blocked: hooks.test resolves to non-public IP 10.0.0.5"},
        {"IPv4-mapped private address, local network", true, "443", ips({"::ffff:10.0.0.5"}), ""},
        {"cloud metadata, local network", true, "80", ips({"10.0.0.5", "169.254.169.254"}),
         "SSRF blocked: hooks.test resolves to non-public IP 169.254.169.254"},
        {"IPv6 cloud metadata, local network", true, "80", ips({"fd00:ec2::254"}),
         "SSRF blocked: hooks.test resolves to non-public IP fd00:ec2::254"},
        {"own port", true, "2222", ips({"10.0.0.5", "127.0.0.1"}),
         "webhook blocked: hooks.test:2222 is one of Tessaline's own ports"},
        {"another port", true, "2223", ips({"127.0.0.1"}), ""},
        {"no addresses", true, "80", {}, "no addresses for \"hooks.test\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes addresses that are already resolved, so the rules are tested without DNS and
        // hooks.test need not exist.
        auto checked = checkResolvedAddresses("hooks.test", c.port, c.resolved, c.local, guard);
        EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
        if (checked) {
            // On success the complete list comes back in its order; nothing is filtered out.
            EXPECT_EQ(*checked, c.resolved);
        }
    }
    // The guard hears every address that passed the address rule, with the port as a number.
    EXPECT_THAT(asked, testing::Contains(std::pair<std::string, int64_t>("10.0.0.5", 2222)));
    EXPECT_THAT(asked, testing::Contains(std::pair<std::string, int64_t>("127.0.0.1", 2223)));
}

TEST(WebhookDelivery, RequestInFlightEndsWithItsContext) {
    // The receiver takes the request and does not answer, so the delivery can end only through its
    // context.
    HttpReceiver receiver([](const Request&) { return Reply{.hang = true}; });
    const struct {
        const char* name;
        // The 300 is far more than the test needs, so that in the first case the cancellation
        // comes before the deadline.
        int64_t timeout;
        bool stopEngine;
        std::string inner;
        const base::ErrorKind& kind;
    } cases[] = {
        {"the engine stops", 300, true, "context canceled", base::kCanceled},
        {"the attempt's time runs out", 1, false, "context deadline exceeded", base::kDeadlineExceeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sender sender;
        auto trigger = webhookTrigger(origin(receiver) + "/slow", true);
        trigger.Action.Timeout = c.timeout;
        // Without retries the error of the single attempt is the result of the delivery.
        trigger.Action.Retry = 0;
        const size_t seen = receiver.requests().size();
        auto delivery = std::async(std::launch::async, [&] { return sender.deliver(trigger); });
        // Waits until the request has arrived, so that the cancellation meets a request in flight
        // and not one still to be sent. The count goes on from the earlier case.
        ASSERT_TRUE(receiver.waitForRequests(seen + 1));
        if (c.stopEngine) sender.engine->cancel();

        const base::Error err = delivery.get();
        EXPECT_EQ(err.message(), "request failed: Post \"" + origin(receiver) + "/slow\": " + c.inner);
        // The kind has to survive the wrapping in "request failed: Post ...", so that callers can
        // tell a cancellation from a timeout without comparing text.
        EXPECT_TRUE(err.is(c.kind));
    }
}

// The receiver answers 503 each time, so after the first request the delivery waits before trying
// again, and the context is cancelled once that request has been seen.
TEST(WebhookDelivery, WaitBeforeARetryEndsWhenTheTriggerOrTheEngineGoes) {
    HttpReceiver receiver([](const Request&) { return Reply{.status = 503}; });
    const struct {
        const char* name;
        bool stopEngine;
        std::string error;
    } cases[] = {
        {"trigger removed", false, "trigger removed"},
        {"engine stopped", true, "trigger engine stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sender sender;
        auto trigger = webhookTrigger(origin(receiver) + "/busy", true);
        // Leaves retries to come, so that the delivery ends because of the cancelled context and
        // not for want of attempts.
        trigger.Action.Retry = 5;
        const size_t seen = receiver.requests().size();
        auto delivery = std::async(std::launch::async, [&] { return sender.deliver(trigger); });
        ASSERT_TRUE(receiver.waitForRequests(seen + 1));
        (c.stopEngine ? sender.engine : sender.queue)->cancel();

        EXPECT_EQ(delivery.get().message(), c.error);
        // Exactly one request more than before: the pending retry was given up, not sent early.
        EXPECT_EQ(receiver.requests().size(), seen + 1);
    }
}

TEST(SanitizeTriggerError, HidesURLDetailsOfRequestErrors) {
    const struct {
        const char* name;
        base::Error err;
        std::string shown;
    } cases[] = {
        {"user, query, fragment and path",
         base::errorf("request failed: %w",
                      requestError("POST", "https://user:pw@hooks.example.com:8443/a/b?token=x#frag",
                                   base::Error("context canceled"))),
         "Post \"https://hooks.example.com:8443/***\": context canceled"},
        {"root path kept", base::errorf("request failed: %w",
                                        requestError("PATCH", "https://example.com/?secret=1", base::Error("EOF"))),
         "Patch \"https://example.com/\": EOF"},
        {"empty path kept", requestError("GET", "http://10.0.0.5:8080", base::Error("too many redirects")),
         "Get \"http://10.0.0.5:8080\": too many redirects"},
        {"other errors as they are", base::Error("HTTP 500"), "HTTP 500"},
        {"URL check failures as they are",
         base::errorf("SSRF protection: %w", base::Error("only HTTPS URLs are allowed for webhooks")),
         "SSRF protection: only HTTPS URLs are allowed for webhooks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeTriggerError(c.err), c.shown);
    }

    // A real failure: nothing of the path or query is left.
    const int nothing = closedPort();
    Sender sender;
    const base::Error err = sender.deliver(
        webhookTrigger(base::format("http://127.0.0.1:%d/hooks/secret-token?key=abc", nothing), true));
    // The port appears twice because the dial error below the request error is kept as it is; it
    // names an address but no part of the URL's path.
    EXPECT_EQ(sanitizeTriggerError(err),
              base::format("Post \"http://127.0.0.1:%d/***\": dial tcp 127.0.0.1:%d: connect: connection refused",
                           nothing, nothing));
}

}  // namespace
}  // namespace tessaline::events
