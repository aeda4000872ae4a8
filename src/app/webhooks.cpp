// Webhook rules of the saved setup, including the rule that keeps webhooks
// away from this program's own listening ports.
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <optional>

#include "app/profile.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/trigger_validate.hpp"
#include "platform/host.hpp"
#include "security/netaddr.hpp"

namespace tessaline::app {
namespace {

constexpr std::array<std::string_view, 7> kWebhookEvents{"upload", "download", "delete", "rename",
                                                         "mkdir",  "login",    "logout"};

constexpr std::chrono::seconds kLookupLimit{2};
constexpr int64_t kWebhookTimeoutSeconds = 10;
constexpr int64_t kWebhookRetries = 1;

// The host name of a parsed URL: an IPv6 literal without its brackets.
std::string urlHostName(const boost::urls::url_view& url) {
    if (url.host_type() == boost::urls::host_type::ipv6) return std::string(url.host_address());
    return std::string(url.host());
}

bool isLoopbackOrUnspecified(const security::IPAddr& ip) {
    static const std::array<uint8_t, 16> zero{};
    if (ip.V4) return ip.Bytes[0] == 127 || std::equal(ip.Bytes.begin(), ip.Bytes.begin() + 4, zero.begin());
    std::array<uint8_t, 16> loopback{};
    loopback[15] = 1;
    return ip.Bytes == zero || ip.Bytes == loopback;
}

}  // namespace

config::TriggerConfig Webhook::trigger() const {
    config::TriggerConfig t;
    t.Name = std::string(base::trimSpace(Name));
    t.Enabled = Enabled;
    t.Events = Events;
    const std::string_view glob = base::trimSpace(PathGlob);
    if (!glob.empty()) t.Conditions = config::TriggerConditions{.PathGlob = std::string(glob)};
    t.Action.Type = "webhook";
    t.Action.URL = std::string(base::trimSpace(URL));
    t.Action.Method = "POST";
    t.Action.Secret = std::string(base::trimSpace(Secret));
    t.Action.Timeout = kWebhookTimeoutSeconds;
    t.Action.Retry = kWebhookRetries;
    t.LocalNetwork = LocalNetwork;
    return t;
}

base::Error Webhook::normalize() {
    Name = std::string(base::trimSpace(Name));
    std::replace(Name.begin(), Name.end(), ' ', '-');
    URL = std::string(base::trimSpace(URL));
    PathGlob = std::string(base::trimSpace(PathGlob));
    Secret = std::string(base::trimSpace(Secret));

    std::vector<std::string> events;
    for (const auto& event : Events) {
        std::string cleaned = base::toLower(base::trimSpace(event));
        if (std::find(kWebhookEvents.begin(), kWebhookEvents.end(), cleaned) == kWebhookEvents.end())
            return base::errorf("webhook %q: unknown event %q", Name, cleaned);
        if (std::find(events.begin(), events.end(), cleaned) == events.end()) events.push_back(std::move(cleaned));
    }
    Events = std::move(events);

    if (auto err = config::ValidateTrigger(trigger())) return base::errorf("webhook %q: %w", Name, err);
    return {};
}

base::Result<std::vector<Webhook>> normalizeWebhooks(const std::vector<Webhook>& webhooks) {
    std::vector<Webhook> out;
    for (Webhook webhook : webhooks) {
        if (auto err = webhook.normalize()) return base::fail(err);
        for (const auto& earlier : out) {
            if (base::equalFold(earlier.Name, webhook.Name))
                return base::fail(base::errorf("webhook %q is listed twice", webhook.Name));
        }
        out.push_back(std::move(webhook));
    }
    return out;
}

std::string webhookNames(const std::vector<Webhook>& webhooks) {
    std::vector<std::string> names;
    for (const auto& webhook : webhooks) names.push_back(webhook.Name);
    return base::join(names, ",");
}

void warnLocalWebhooks(const std::vector<Webhook>& webhooks) {
    for (const auto& webhook : webhooks) {
        if (!webhook.Enabled || !webhook.LocalNetwork) continue;
        auto parsed = boost::urls::parse_uri_reference(webhook.URL);
        const std::string target = parsed ? std::string(parsed->encoded_host_and_port()) : webhook.URL;
        const std::string lower = base::toLower(webhook.URL);
        const bool plain = lower.size() > 6 && lower.starts_with("http://");
        base::logWarn("Webhook %q may send file events to the local network: %s%s", webhook.Name, target,
                      plain ? ", unencrypted (http://)" : "");
    }
}

std::vector<ownPort> Profile::ownPorts() const {
    std::vector<ownPort> ports;
    if (FTP.Enabled) ports.push_back({"FTP", FTP.Port});
    if (FTPS.Enabled) ports.push_back({"FTPS", FTPS.Port});
    if (SFTP.Enabled) ports.push_back({"SFTP", SFTP.Port});
    if (API.Enabled) ports.push_back({"API", API.Port});
    return ports;
}

base::Error Profile::checkWebhookTargets(const std::vector<Webhook>& webhooks) const {
    const std::vector<ownPort> own = ownPorts();
    for (const auto& webhook : webhooks) {
        auto parsed = boost::urls::parse_uri_reference(webhook.URL);
        if (!parsed) continue;
        const std::string host = urlHostName(*parsed);
        if (host.empty()) continue;
        int64_t port = base::equalFold(parsed->scheme(), "http") ? 80 : 443;
        const std::string_view portText = parsed->port();
        int64_t explicitPort = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), explicitPort);
        if (!portText.empty() && ec == std::errc() && end == portText.data() + portText.size()) port = explicitPort;
        // The host is looked up at most once, and only when a port matches.
        std::optional<bool> local;
        for (const auto& mine : own) {
            if (mine.port != port) continue;
            if (!local) local = isThisComputer(host);
            if (*local)
                return base::errorf(
                    "webhook %q points to Tessaline's own %s port %d on this computer; send it to another "
                    "program, on another port",
                    webhook.Name, mine.what, port);
        }
    }
    return {};
}

bool Profile::isThisComputer(std::string_view hostText) const {
    std::string host = base::toLower(hostText);
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    const std::string computer = platform::HostName();
    if (!computer.empty() && base::equalFold(host, computer)) return true;
    if (security::ParseIP(security::cutZone(host))) return isOwnAddress(host);
    auto resolved = platform::ResolveHost(host, kLookupLimit);
    if (!resolved) return false;
    return std::any_of(resolved->begin(), resolved->end(), [&](const std::string& a) { return isOwnAddress(a); });
}

bool Profile::isOwnAddress(std::string_view address) const {
    auto ip = security::ParseIP(security::cutZone(address));
    if (!ip) return false;
    if (isLoopbackOrUnspecified(*ip)) return true;
    const std::string_view listen = base::trimSpace(IP);
    if (!listen.empty() && listen != "0.0.0.0" && listen != "::") {
        if (auto mine = security::ParseIP(listen); mine && *mine == *ip) return true;
    }
    for (const auto& text : platform::InterfaceAddresses()) {
        if (auto mine = security::ParseIP(text); mine && *mine == *ip) return true;
    }
    return false;
}

SelfTargetGuard Profile::selfTargetGuard() const {
    auto copy = std::make_shared<const Profile>(*this);
    return [copy, ports = ownPorts()](std::string_view address, int64_t port) {
        const bool listening =
            std::any_of(ports.begin(), ports.end(), [&](const ownPort& p) { return p.port == port; });
        return listening && copy->isOwnAddress(address);
    };
}

std::vector<std::string> Profile::reachableBy(const Account& account) const {
    auth::Account rule;
    for (const auto& protocol : account.Protocols) rule.Protocols.push_back(base::toLower(base::trimSpace(protocol)));
    std::vector<std::string> reachable;
    const std::array<std::pair<const char*, bool>, 3> enabled{
        {{"ftp", FTP.Enabled}, {"ftps", FTPS.Enabled}, {"sftp", SFTP.Enabled}}};
    for (const auto& [name, on] : enabled) {
        if (on && rule.AllowsProtocol(name)) reachable.emplace_back(name);
    }
    return reachable;
}

void warnUnreachableAccounts(const Profile& profile) {
    for (const auto& account : profile.Accounts) {
        if (!profile.reachableBy(account).empty()) continue;
        std::vector<std::string> names;
        for (const auto& protocol : account.Protocols) names.push_back(base::toUpper(base::trimSpace(protocol)));
        base::logWarn("%q may only use %s, which is not on; they cannot sign in", account.User,
                      base::join(names, ", "));
    }
}

namespace {

bool sameAccount(const Account& a, const Account& b) {
    return a.Password == b.Password && a.hash == b.hash && a.Read == b.Read && a.Write == b.Write &&
           a.Delete == b.Delete && a.List == b.List && a.Home == b.Home && a.Locked == b.Locked &&
           a.Admin == b.Admin && a.Access == b.Access && a.Protocols == b.Protocols;
}

const Account* findAccount(const std::vector<Account>& accounts, const std::string& lowerName) {
    for (const auto& account : accounts) {
        if (base::toLower(account.User) == lowerName) return &account;
    }
    return nullptr;
}

}  // namespace

std::string accountChanges(const Profile& before, const Profile& after) {
    std::vector<std::string> added, changed, removed;
    for (const auto& account : after.Accounts) {
        const Account* match = findAccount(before.Accounts, base::toLower(account.User));
        if (match == nullptr) {
            added.push_back(account.User);
        } else if (!sameAccount(*match, account)) {
            changed.push_back(account.User);
        }
    }
    for (const auto& account : before.Accounts) {
        if (findAccount(after.Accounts, base::toLower(account.User)) == nullptr) removed.push_back(account.User);
    }
    std::string text = base::format("root=%s accounts=%d", after.Root, static_cast<int64_t>(after.Accounts.size()));
    const std::array<std::pair<const char*, const std::vector<std::string>*>, 3> parts{
        {{"added", &added}, {"changed", &changed}, {"removed", &removed}}};
    for (const auto& [word, names] : parts) {
        if (!names->empty()) text += base::format(" %s=%s", word, base::join(*names, ","));
    }
    return text;
}

std::string sharingDetail(const Profile& profile, const std::vector<std::string>& listening) {
    return base::format("root=%s accounts=%d listening=%s", profile.Root,
                        static_cast<int64_t>(profile.Accounts.size()), base::join(listening, ", "));
}

}  // namespace tessaline::app
