// Webhook delivery: one HTTP request per attempt carrying an event as signed
// JSON. Whoever configures a trigger chooses its URL, so every outbound
// connection goes only to addresses that were resolved and checked against
// the trigger's address rule at dial time, never to this program's own
// services, and every redirect is checked again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/trigger.hpp"
#include "events/event.hpp"

namespace tessaline::events {

// Answers whether an address and port belong to one of this program's own
// listening services. Called from many delivery threads at once; it must
// only read its own data.
using SelfTargetGuard = std::function<bool(std::string_view address, int64_t port)>;

// Installs the process-wide guard that every webhook connection consults;
// an empty function removes it.
void SetSelfTargetGuard(SelfTargetGuard guard);
// The installed guard, or an empty function.
SelfTargetGuard CurrentSelfTargetGuard();

// An HTTP/HTTPS client for webhooks. With `local` set its connections may
// reach loopback and private addresses (never cloud metadata or reserved
// ranges); otherwise public addresses only. Certificates are verified
// against the system's trust store. Speaks HTTP/1.1 without proxies. Safe
// for concurrent use; keeps at most 16 idle connections for reuse, each for
// at most 90 seconds.
class WebhookClient {
public:
    explicit WebhookClient(bool local);
    ~WebhookClient();
    WebhookClient(const WebhookClient&) = delete;
    WebhookClient& operator=(const WebhookClient&) = delete;

    bool local() const;
    // Closes every idle connection; requests in flight are not affected.
    void CloseIdleConnections();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The two clients of one trigger engine.
struct WebhookClients {
    std::shared_ptr<WebhookClient> publicOnly = std::make_shared<WebhookClient>(false);
    std::shared_ptr<WebhookClient> local = std::make_shared<WebhookClient>(true);
};

// Delivers `event` to `trigger`'s webhook, retrying as the trigger says.
// Blocks the calling thread until the delivery succeeds (empty Error) or
// fails with the last attempt's error. Every attempt runs under a child of
// `engine`, so ending `engine` cancels a request in flight; the wait between
// attempts also ends when `queue` ends ("trigger removed") or `engine` ends
// ("trigger engine stopped").
base::Error executeWebhookWithStop(const WebhookClients& clients, const base::ContextPtr& engine,
                                   const base::ContextPtr& queue, const config::TriggerConfig& trigger,
                                   const Event& event);

// A webhook URL as it may be shown to people who must not learn where it
// leads: user information, query and fragment removed and any path other
// than "" or "/" replaced by "/***". Nothing when `url` does not parse as a
// URL reference.
std::optional<std::string> redactedURL(std::string_view url);

// The text of a failed run as results and logs show it: an HTTP request
// failure (or an error wrapping one) becomes `<Op> "<url>": <inner>` with
// the URL redacted as redactedURL does; any other error keeps its own
// message.
std::string sanitizeTriggerError(const base::Error& err);

}  // namespace tessaline::events
