#include "events/webhook.hpp"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/shared_slot.hpp"
#include "base/strings.hpp"
#include "config/webhook_url.hpp"
#include "events/webhook_request.hpp"

namespace tessaline::events {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 30;
constexpr int64_t kMaxTimeoutSeconds = 300;
constexpr int64_t kMaxRetries = 5;
constexpr const char* kUserAgent = "Tessaline-Triggers/1.0";

struct GuardSlot {
    base::SharedSlot<GuardSnapshot> current;
    std::atomic<uint64_t> lastGeneration{0};
};

GuardSlot& guardSlot() {
    static GuardSlot slot;
    return slot;
}

// Header names as they are conventionally written: the first letter and
// every letter after a hyphen in upper case, the others in lower case. A
// name that is no valid token stays as it is (the request then fails).
std::string canonicalHeaderKey(std::string_view name) {
    std::string key(name);
    if (!isHTTPToken(key)) return key;
    bool upper = true;
    for (char& c : key) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return key;
}

// Sets a header, replacing one of the same name (ignoring case).
void setHeader(OutboundRequest& request, std::string name, std::string value) {
    auto same = std::find_if(request.headers.begin(), request.headers.end(),
                             [&](const auto& header) { return base::equalFold(header.first, name); });
    if (same != request.headers.end()) *same = {std::move(name), std::move(value)};
    else request.headers.emplace_back(std::move(name), std::move(value));
}

// The delivered JSON object; Json keeps its keys sorted.
std::string payload(const config::TriggerConfig& trigger, const Event& event) {
    base::Json body = base::Json::object();
    body["dest"] = event.Dest;
    body["event"] = event.Type;
    body["path"] = event.Path;
    body["protocol"] = event.Protocol;
    body["size"] = event.Size;
    body["timestamp"] = base::formatRFC3339Nano(event.Timestamp, true);
    body["trigger"] = trigger.Name;
    body["user"] = event.User;
    return base::encodeJSON(body);
}

// Waits `pause` unless the engine or the trigger's queue ends first; then
// the message says which ended.
base::Error waitBeforeRetry(const base::ContextPtr& engine, const base::ContextPtr& queue, base::Duration pause) {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    auto wake = [&] {
        {
            std::lock_guard lock(mu);
            ended = true;
        }
        cv.notify_all();
    };
    std::stop_callback onEngineEnd(engine->token(), wake);
    std::stop_callback onQueueEnd(queue->token(), wake);
    {
        std::unique_lock lock(mu);
        cv.wait_for(lock, pause, [&] { return ended; });
    }
    // The engine first: stopping it may end the queues too.
    if (engine->done()) return base::Error("trigger engine stopped");
    if (queue->done()) return base::Error("trigger removed");
    return {};
}

// One attempt: a fresh signature, one request under a child of `engine`
// that ends after `timeout`.
base::Error doWebhook(const WebhookClients& clients, const base::ContextPtr& engine, const std::string& method,
                      const std::string& body, base::Duration timeout, const config::TriggerConfig& trigger) {
    const base::ContextPtr ctx = base::Context::withTimeout(engine, timeout);
    const config::TriggerAction& action = trigger.Action;
    if (!isHTTPToken(method))
        return base::errorf("create request: %w", base::Error(base::format("invalid method %q", method)));

    OutboundRequest request{method, action.URL, {}, body};
    setHeader(request, "Content-Type", "application/json");
    setHeader(request, "User-Agent", kUserAgent);
    if (!action.Secret.empty()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch());
        const std::string timestamp = std::to_string(seconds.count());
        setHeader(request, "X-Tessaline-Timestamp", timestamp);
        setHeader(request, "X-Tessaline-Signature",
                  "sha256=" + base::hexEncode(base::hmacSha256(action.Secret, timestamp + "." + body)));
    }
    for (const auto& [name, value] : action.Headers) setHeader(request, canonicalHeaderKey(name), value);

    WebhookClient& client = trigger.LocalNetwork ? *clients.local : *clients.publicOnly;
    const base::Result<int> status = sendWebhookRequest(client, ctx, request);
    if (!status) return base::errorf("request failed: %w", status.error());
    if (*status < 200 || *status > 299) return base::Error(base::format("HTTP %d", *status));
    return {};
}

// The parts of an error made by requestError, with the URL's user
// information, query and fragment removed and its path hidden.
std::optional<std::string> sanitizedRequestError(const base::Error& err) {
    const std::string& message = err.message();
    const std::string suffix = ": " + err.cause().message();
    const auto space = message.find(' ');
    if (space == std::string::npos || !message.ends_with(suffix)) return std::nullopt;
    const std::string op = message.substr(0, space);
    const std::string quoted = message.substr(space + 1, message.size() - space - 1 - suffix.size());
    if (quoted.size() < 2) return std::nullopt;
    const std::string url = quoted.substr(1, quoted.size() - 2);
    if (base::quote(url) != quoted) return std::nullopt;
    const auto shown = redactedURL(url);
    if (!shown) return std::nullopt;
    return base::format("%s %q: %s", op, *shown, err.cause().message());
}

}  // namespace

void SetSelfTargetGuard(SelfTargetGuard guard) {
    GuardSlot& slot = guardSlot();
    slot.current.store(std::make_shared<const GuardSnapshot>(
        GuardSnapshot{std::move(guard), slot.lastGeneration.fetch_add(1) + 1}));
}

SelfTargetGuard CurrentSelfTargetGuard() { return currentGuardSnapshot()->guard; }

std::shared_ptr<const GuardSnapshot> currentGuardSnapshot() {
    static const auto none = std::make_shared<const GuardSnapshot>();
    auto snapshot = guardSlot().current.load();
    return snapshot ? snapshot : none;
}

bool isHTTPToken(std::string_view text) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

base::Error requestError(std::string_view method, std::string_view url, base::Error inner) {
    std::string op(method.substr(0, 1));
    op += base::toLower(method.substr(std::min<size_t>(1, method.size())));
    std::string message = base::format("%s %q: %s", op, url, inner.message());
    return base::Error::wrapping(std::move(message), std::move(inner), &kRequestError);
}

base::Result<std::vector<security::IPAddr>> checkResolvedAddresses(std::string_view host, std::string_view port,
                                                                   const std::vector<security::IPAddr>& resolved,
                                                                   bool local, const SelfTargetGuard& guard) {
    if (resolved.empty()) return base::fail(base::Error(base::format("no addresses for %q", host)));
    int64_t portNumber = 0;
    const auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (parseError != std::errc() || end != port.data() + port.size() || portNumber < 0) portNumber = 0;
    for (const security::IPAddr& address : resolved) {
        const std::string text = address.String();
        if (config::blockedIP(address, local))
            return base::fail(base::Error(base::format("SSRF blocked: %s resolves to non-public IP %s", host, text)));
        if (guard && guard(text, portNumber))
            return base::fail(
                base::Error(base::format("webhook blocked: %s:%s is one of Tessaline's own ports", host, port)));
    }
    return resolved;
}

base::Error executeWebhookWithStop(const WebhookClients& clients, const base::ContextPtr& engine,
                                   const base::ContextPtr& queue, const config::TriggerConfig& trigger,
                                   const Event& event) {
    const config::TriggerAction& action = trigger.Action;
    if (action.URL.empty()) return base::Error("webhook URL is empty");
    if (base::Error err = config::validateWebhookURL(action.URL, trigger.LocalNetwork))
        return base::errorf("SSRF protection: %w", err);

    const std::string method = action.Method.empty() ? "POST" : base::toUpper(action.Method);
    const std::string body = payload(trigger, event);
    const int64_t seconds =
        action.Timeout < 1 ? kDefaultTimeoutSeconds : std::min(action.Timeout, kMaxTimeoutSeconds);
    const int64_t attempts = std::clamp<int64_t>(action.Retry, 0, kMaxRetries) + 1;

    base::Error last;
    for (int64_t n = 0; n < attempts; ++n) {
        if (n > 0) {
            if (base::Error stopped = waitBeforeRetry(engine, queue, std::chrono::seconds(n))) return stopped;
        }
        last = doWebhook(clients, engine, method, body, std::chrono::seconds(seconds), trigger);
        if (!last) return {};
    }
    return last;
}

std::optional<std::string> redactedURL(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::nullopt;
    boost::urls::url shown(*parsed);
    shown.remove_userinfo();
    shown.remove_query();
    shown.remove_fragment();
    if (!shown.encoded_path().empty() && shown.encoded_path() != "/") shown.set_encoded_path("/***");
    return std::string(shown.buffer());
}

std::string sanitizeTriggerError(const base::Error& err) {
    for (base::Error e = err; e; e = e.cause()) {
        if (e.kind() != &kRequestError) continue;
        if (auto text = sanitizedRequestError(e)) return *text;
        break;
    }
    return err.message();
}

}  // namespace tessaline::events
