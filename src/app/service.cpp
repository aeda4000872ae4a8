/*
 * Runs the life of the sharing engine and keeps three views of the setup in step: profile_ as
 * saved, live_ as served, and the copy on disk. Changes bump profileVer_ under mu_, and a caller
 * whose version is stale is refused. lifecycleMu_ puts starts and stops in sequence, saveMu_
 * orders disk writes, and mu_ covers the in-memory state and is released before an engine start, a
 * disk write or a callback. The engine reports back through syncFromEngine for admin-API changes
 * and through a waiter for its end. The free functions prepare addresses, error texts and record
 * conversions.
 */
#include "app/service.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "engine/engine.hpp"

namespace tessaline::app {
namespace {

constexpr std::string_view kLockedMessage = "Tessaline is locked: enter the app password to continue";
constexpr std::string_view kChangedElsewhere =
    "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before "
    "saving";
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kAddressCacheAge = std::chrono::seconds(5);

// The name of the signed-in system user, for the audit lines.
std::string systemUserName() {
    std::array<char, 4096> buf{};
    struct passwd pw{};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the user id has no entry, so both are tested.
    // pw_name points into buf; returning it as std::string copies it before buf goes away.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0')
        return found->pw_name;
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
    return "local user";
}

base::Error lockedError() { return base::Error(std::string(kLockedMessage)); }
base::Error changedElsewhereError() { return base::Error(std::string(kChangedElsewhere)); }

// Whether a start failed only because the computer's address is not there
// yet (the network comes up after sign-in).
bool addressNotAvailable(const base::Error& err) {
    const std::string msg = base::toLower(err.message());
    return msg.find("cannot assign requested address") != std::string::npos ||
           msg.find("requested address is not valid in its context") != std::string::npos;
}

Profile withoutSecrets(const Profile& profile) {
    Profile copy = profile;
    for (auto& account : copy.Accounts) {
        // HasPassword is derived from the hash, so this must come before the hash is cleared.
        if (!account.hash.empty()) account.HasPassword = true;
        account.Password.clear();
        account.hash.clear();
    }
    return copy;
}

// IPv4 text of an address, also when written in IPv6 form ("::ffff:a.b.c.d");
// nothing for other IPv6 addresses and for text that is no address.
std::optional<in_addr> ipv4Of(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return v4;
    }
    return std::nullopt;
}

std::string ipv4Text(in_addr addr) {
    std::array<char, INET_ADDRSTRLEN> buf{};
    ::inet_ntop(AF_INET, &addr, buf.data(), buf.size());
    return buf.data();
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// getifaddrs yields one entry per address, so entries are gathered by interface name in the order
// first seen. A failed listing gives an empty list, and an interface without an IP address does
// not appear.
std::vector<NetInterface> listInterfaces() {
    std::vector<NetInterface> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        const int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, INET6_ADDRSTRLEN> buf{};
        const void* raw = family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
        if (::inet_ntop(family, raw, buf.data(), buf.size()) == nullptr) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == it->ifa_name; });
        if (same == out.end()) {
            same = out.insert(out.end(), NetInterface{.name = it->ifa_name,
                                                      .up = (it->ifa_flags & IFF_UP) != 0,
                                                      .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0});
        }
        same->addresses.emplace_back(buf.data());
    }
    ::freeifaddrs(list);
    return out;
}

// The local address the system would send from to reach the internet. A
// connected UDP socket sends nothing.
std::string preferredOutboundAddress() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string result;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    // connect makes the kernel choose a route and with it a source address, which getsockname then
    // reads. Without a route connect fails and the result stays empty, which shareableAddresses
    // takes as no preference.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0)
            result = ipv4Text(local.sin_addr);
    }
    ::close(fd);
    return result;
}

// The address list is shared by every service of the process and rebuilt at
// most every few seconds: listing interfaces is slow on some systems.
struct AddressCache {
    std::mutex mu;
    bool built = false;
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
};

AddressCache& addressCache() {
    static AddressCache cache;
    return cache;
}

std::vector<std::string> localAddresses() {
    AddressCache& cache = addressCache();
    std::lock_guard lock(cache.mu);
    const auto now = std::chrono::steady_clock::now();
    // The age counts from before the listing, on a clock that wall-clock changes do not move. A
    // list exactly 5 seconds old is still used.
    if (!cache.built || now - cache.at > kAddressCacheAge) {
        cache.addresses = shareableAddresses(listInterfaces(), preferredOutboundAddress());
        cache.built = true;
        cache.at = now;
    }
    return cache.addresses;
}

// Access right names in their canonical order with the resource right each
// stands for.
constexpr std::array<std::pair<std::string_view, bool auth::ResourcePerms::*>, 7> kAccessRights{{
    {"dashboard", &auth::ResourcePerms::Dashboard},
    {"sessions", &auth::ResourcePerms::Sessions},
    {"activity_log", &auth::ResourcePerms::ActivityLog},
    {"triggers", &auth::ResourcePerms::Triggers},
    {"accounts", &auth::ResourcePerms::Accounts},
    {"config", &auth::ResourcePerms::Config},
    {"api", &auth::ResourcePerms::API},
}};

// An account home as the desktop keeps it: relative to the root, "." for the
// root itself, empty for the default folder named after the user.
std::string desktopHome(const std::string& home, const std::string& root, const std::string& user) {
    if (home.empty() || root.empty()) return {};
    // Works on the text of the paths alone, so links are not followed. With root "/srv/share" and
    // user "ann", home "/srv/share/ann/" gives "ann/", is trimmed to "ann" and becomes empty as
    // the default folder; "/srv/share/docs" gives "docs"; the root itself gives ".".
    const std::filesystem::path relative = std::filesystem::path(home).lexically_normal().lexically_relative(
        std::filesystem::path(root).lexically_normal());
    if (relative.empty()) return {};
    std::string text = relative.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == ".") return text;
    if (base::equalFold(text, user)) return {};
    return text;
}

Account desktopAccount(const auth::Account& server, const std::string& root) {
    Account account;
    account.User = server.User;
    account.HasPassword = !server.Pass.empty();
    // Kept so that a later save without a typed password can carry the hash over in hashPasswords.
    account.hash = server.Pass;
    account.Read = server.Perm.Read;
    account.Write = server.Perm.Write;
    account.Delete = server.Perm.Delete;
    account.List = server.Perm.List;
    account.Admin = server.Admin;
    for (const auto& [name, right] : kAccessRights) {
        if (server.ResourcePerm.*right) account.Access.emplace_back(name);
    }
    account.Protocols = server.Protocols;
    account.Locked = server.Locked;
    account.Home = desktopHome(server.Home, root, server.User);
    return account;
}

Webhook desktopWebhook(const config::TriggerConfig& trigger) {
    Webhook webhook;
    webhook.Name = trigger.Name;
    webhook.Enabled = trigger.Enabled;
    webhook.Events = trigger.Events;
    webhook.URL = trigger.Action.URL;
    if (trigger.Conditions) webhook.PathGlob = trigger.Conditions->PathGlob;
    webhook.LocalNetwork = trigger.LocalNetwork;
    webhook.Secret = trigger.Action.Secret;
    return webhook;
}

}  // namespace

// The host without a window.

base::Result<bool> HeadlessHost::AutostartEnabled() { return false; }
void HeadlessHost::Emit(std::string_view, const base::OrderedJson&) {}
base::Error HeadlessHost::OpenURL(std::string_view) { return base::Error("not available"); }
base::Result<std::string> HeadlessHost::PickFile(std::string_view, std::string_view, std::string_view) {
    return base::fail(base::Error("not available"));
}
base::Result<std::string> HeadlessHost::PickFolder(std::string_view) { return base::fail(base::Error("not available")); }
base::Result<std::string> HeadlessHost::SaveFile(std::string_view, std::string_view) {
    return base::fail(base::Error("not available"));
}
base::Error HeadlessHost::SetAutostart(bool) { return base::Error("not available"); }

void to_json(base::OrderedJson& j, const State& s) {
    j = base::OrderedJson::object();
    j["running"] = s.Running;
    j["listening"] = s.Listening;
    j["error"] = s.Error;
    j["lockEnabled"] = s.LockEnabled;
    j["locked"] = s.Locked;
    j["language"] = s.Language;
    j["detectedLanguage"] = s.DetectedLanguage;
    j["version"] = s.Version;
    j["channel"] = s.Channel;
    j["profileVersion"] = s.ProfileVersion;
}

std::string_view ProgramVersion() { return TESSALINE_VERSION; }
std::string_view ProgramChannel() { return TESSALINE_CHANNEL; }

base::Error friendlyStartError(const base::Error& err) {
    if (!err) return err;
    const std::string msg = base::toLower(err.message());
    // \S* is greedy, so the colons of an IPv6 host are passed over: in "listen tcp6 [::]:2121:
    // bind" the group captures 2121. The pattern is static because building a std::regex is
    // costly.
    static const std::regex portPattern(R"(listen tcp[46]? \S*:(\d+))");
    std::smatch match;
    const std::string port = std::regex_search(msg, match, portPattern) ? "port " + match[1].str() : "this port";
    const bool adminAPI = msg.find("admin api") != std::string::npos;
    auto has = [&](std::string_view text) { return msg.find(text) != std::string::npos; };
    if (has("address already in use") || has("only one usage of each socket address")) {
        if (adminAPI)
            return base::errorf(
                "another program already uses the API %s; choose a different API port in API & webhooks (%w)", port,
                err);
        return base::errorf("another program already uses %s; choose a different port under Advanced (%w)", port, err);
    }
    if (has("permission denied") || has("forbidden by its access permissions")) {
        if (adminAPI)
            return base::errorf(
                "the API %s is blocked or needs administrator rights; choose a port above 1024 in API & webhooks (%w)",
                port, err);
        return base::errorf("%s is blocked or needs administrator rights; choose a port above 1024 under Advanced (%w)",
                            port, err);
    }
    // Other errors go back unchanged, so StartAtSignIn can still recognize a missing address by
    // its wording.
    return err;
}

std::vector<std::string> listeningLines(const Profile& profile, const std::vector<std::string>& addresses) {
    std::string host(base::trimSpace(profile.IP));
    std::string suffix;
    if ((host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") && !addresses.empty()) {
        host = addresses.front();
        if (addresses.size() > 1) suffix = base::format(" (+%d)", static_cast<int64_t>(addresses.size() - 1));
    }
    // A host written with its brackets keeps them; a bare IPv6 one gets them.
    const bool bracketed = !host.empty() && host.front() == '[';
    const std::pair<const char*, const Protocol*> protocols[] = {
        {"FTP", &profile.FTP}, {"FTPS", &profile.FTPS}, {"SFTP", &profile.SFTP}};
    std::vector<std::string> lines;
    for (const auto& [name, protocol] : protocols) {
        if (!protocol->Enabled) continue;
        const std::string hostPort = bracketed ? host + ":" + std::to_string(protocol->Port)
                                               : base::joinHostPort(host, static_cast<int>(protocol->Port));
        lines.push_back(base::format("%s %s%s", name, hostPort, suffix));
    }
    return lines;
}

// Returns IPv4 addresses for others to connect to: the preferred one first, then ordinary ones,
// then VPN ones, each group in interface order. IPv6 addresses are left out unless they are mapped
// IPv4.
std::vector<std::string> shareableAddresses(const std::vector<NetInterface>& interfaces,
                                            const std::string& preferred) {
    std::vector<std::string> first, others, vpn;
    std::vector<std::string> seen;
    for (const auto& iface : interfaces) {
        if (!iface.up || iface.loopback) continue;
        const std::string name = base::toLower(iface.name);
        // Bridges and adapters of virtual machines and containers are skipped, even when the
        // preferred address is on one.
        if (containsAny(name, {"vethernet", "virtualbox", "vmware", "hyper-v", "wsl", "docker", "br-"})) continue;
        const bool vpnInterface =
            containsAny(name, {"tailscale", "wireguard", "wg", "zerotier", "tun", "tap", "utun", "nordlynx", "vpn"});
        for (const auto& text : iface.addresses) {
            const auto v4 = ipv4Of(text);
            if (!v4) continue;
            // Host byte order, so that the first octet is the highest byte for the masks: 169.254
            // is 0xA9FE.
            const uint32_t host = ntohl(v4->s_addr);
            if ((host >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
            const std::string addr = ipv4Text(*v4);
            if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
            seen.push_back(addr);
            const bool carrierGrade = (host & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
            // Tested first, so an outbound address on a VPN interface still leads the list.
            if (!preferred.empty() && addr == preferred) first.push_back(addr);
            else if (vpnInterface || carrierGrade) vpn.push_back(addr);
            else others.push_back(addr);
        }
    }
    first.insert(first.end(), others.begin(), others.end());
    first.insert(first.end(), vpn.begin(), vpn.end());
    return first;
}

// The service.

Service::Service(std::shared_ptr<Host> host, Store store, std::shared_ptr<LogBuffer> logs)
    : host_(std::move(host)), store_(std::move(store)), logs_(std::move(logs)) {}

// The callbacks need weak pointers to a service already owned by a shared_ptr, which the
// constructor cannot offer; hence the setup is done here.
std::shared_ptr<Service> Service::New(std::shared_ptr<Host> host, Store store, std::shared_ptr<LogBuffer> logs) {
    std::shared_ptr<Service> s(new Service(std::move(host), std::move(store), std::move(logs)));
    s->settings_ = s->store_.LoadSettings();
    s->profile_ = DefaultProfile();
    Store::Loaded loaded = s->store_.LoadProfile();
    // A setup that cannot be read is logged and the default one stays; a missing one leaves the
    // default without a message.
    if (loaded.err) base::logError("%v", loaded.err);
    else if (loaded.found) s->profile_ = std::move(loaded.profile);
    s->detectedLang_ = DetectLanguage();
    s->lockHash_ = s->store_.LoadLockHash();
    // A stored password hash means the program starts locked, and this is settled before the log
    // listener below can send any line.
    s->locked_.store(!s->lockHash_.empty());

    // The service holds logs_ and logs_ holds this callback, so a shared pointer here would keep
    // both alive forever. Lines that arrive while locked are not sent to the host.
    std::weak_ptr<Service> weak = s;
    s->logs_->OnLine([weak](const std::string& line) {
        auto service = weak.lock();
        if (service && !service->locked_.load()) service->host_->Emit(kLogEvent, line);
    });

    s->logging_ = std::make_unique<AppLogging>(s->logs_, systemUserName());
    s->logging_->apply(s->settings_, s->store_.DefaultLogDir());
    return s;
}

Service::~Service() {
    // A service that goes away leaves no servers running behind it.
    if (eng_ && eng_->Running()) {
        (void)eng_->Stop(base::Context::withTimeout(base::Context::background(), kStopLimit));
        events::SetSelfTargetGuard(nullptr);
    }
    life_->cancel();
}

// An empty error tests false and lets the caller go on. State, StartAtLogin and ServiceShutdown do
// not call it, so a locked program can still show its state, share at sign-in and quit.
base::Error Service::guard() const { return locked_.load() ? lockedError() : base::Error(); }

void Service::Watch(std::function<void(const app::State&)> listener) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
}

// The caller must hold mu_, which is what the suffix refers to, not the app lock. The flag is read
// once so that the fields agree with one another.
app::State Service::stateLocked(const std::vector<std::string>& addresses) const {
    app::State s;
    const bool locked = locked_.load();
    s.Running = eng_ && eng_->Running();
    // While the app is locked, addresses and the last error are withheld; that sharing runs is
    // still told.
    if (s.Running && !locked) s.Listening = listeningLines(live_, addresses);
    if (!locked) s.Error = lastErr_;
    s.LockEnabled = !lockHash_.empty();
    s.Locked = locked;
    s.Language = isSupportedLanguage(settings_.Language) ? settings_.Language : detectedLang_;
    s.DetectedLanguage = detectedLang_;
    s.Version = ProgramVersion();
    s.Channel = ProgramChannel();
    s.ProfileVersion = profileVer_;
    return s;
}

app::State Service::State() const {
    const std::vector<std::string> addresses = localAddresses();
    std::lock_guard lock(mu_);
    return stateLocked(addresses);
}

// Must be called without mu_. The state and listeners are copied under the lock and used outside
// it, so a listener may call State or Watch; start and stop call this with lifecycleMu_ held, so
// listeners then run inside that lock.
void Service::notify() {
    const std::vector<std::string> addresses = localAddresses();
    app::State state;
    std::vector<std::function<void(const app::State&)>> listeners;
    {
        std::lock_guard lock(mu_);
        state = stateLocked(addresses);
        listeners = listeners_;
    }
    host_->Emit(kStateEvent, base::OrderedJson(state));
    for (const auto& listener : listeners) {
        const app::State copy = state;
        listener(copy);
    }
}

base::Result<app::Profile> Service::Profile() const {
    if (auto err = guard()) return base::fail(err);
    std::lock_guard lock(mu_);
    return withoutSecrets(profile_);
}

base::Result<app::Profile> Service::LiveProfile() const {
    if (auto err = guard()) return base::fail(err);
    std::lock_guard lock(mu_);
    // stop() leaves eng_ set, so a non-null engine is not enough. With nothing running the answer
    // is an empty setup, not an error.
    if (!eng_ || !eng_->Running()) return app::Profile{};
    return withoutSecrets(live_);
}

// Changes take their number under mu_ but write later, so writes can arrive out of order. If 8 is
// written first, 7 returns success without touching the disk; a failed write leaves persistedVer_
// as it was.
base::Error Service::saveProfileVersioned(uint64_t version, const app::Profile& profile) {
    std::lock_guard lock(saveMu_);
    if (version < persistedVer_) return {};  // a newer setup is already on disk
    if (auto err = store_.SaveProfile(profile)) return err;
    persistedVer_ = version;
    return {};
}

// Validation and password hashing run without mu_, so the version is tested twice: early to refuse
// before that work, and again in the same locked block that stores the setup, so a change made in
// between is not overwritten.
base::Error Service::SaveProfile(app::Profile profile, uint64_t version) {
    if (auto err = guard()) return err;
    app::Profile old;
    {
        std::lock_guard lock(mu_);
        if (version != profileVer_) return changedElsewhereError();
        old = profile_;
    }
    if (auto err = profile.validate()) return err;
    if (auto err = profile.hashPasswords(&old)) return err;
    uint64_t saved = 0;
    {
        std::lock_guard lock(mu_);
        if (version != profileVer_) return changedElsewhereError();
        profile_ = profile;
        saved = ++profileVer_;
    }
    const std::string detail = accountChanges(old, profile);
    if (auto err = saveProfileVersioned(saved, profile)) {
        {
            std::lock_guard lock(mu_);
            // Taken back only if nothing newer has landed. The number still goes up: a save from
            // version 4 becomes 5, and undoing it makes 6, so 5 does not come to stand for two
            // setups.
            if (profileVer_ == saved) {
                profile_ = old;
                ++profileVer_;
            }
        }
        logging_->auditApp("app.setup_saved", detail, err);
        return err;
    }
    logging_->auditApp("app.setup_saved", detail);
    base::logInfo("Setup saved: %d account(s)", static_cast<int64_t>(profile.Accounts.size()));
    notify();
    return {};
}

base::Error Service::Start(app::Profile profile, uint64_t version) {
    if (auto err = guard()) return err;
    // Ends the retries of StartAtSignIn. It follows guard, so a call refused by the lock does not.
    opGen_.fetch_add(1);
    app::Profile old;
    {
        std::lock_guard lock(mu_);
        if (version != profileVer_) return changedElsewhereError();
        old = profile_;
    }
    if (auto err = profile.hashPasswords(&old)) return err;
    base::Error err = start(version, profile);
    logging_->auditApp("app.sharing_started", sharingDetail(profile, listeningLines(profile, localAddresses())), err);
    return err;
}

base::Error Service::StartSaved() {
    if (auto err = guard()) return err;
    return StartAtLogin();
}

base::Error Service::StartAtLogin() {
    app::Profile saved;
    {
        std::lock_guard lock(mu_);
        saved = profile_;
    }
    base::Error err = start(std::nullopt, saved);
    logging_->auditApp("app.sharing_started",
                       "at sign-in; " + sharingDetail(saved, listeningLines(saved, localAddresses())), err);
    return err;
}

base::Error Service::StartAtSignIn(int attempts, base::Duration delay) {
    const uint64_t generation = opGen_.load();
    base::Error last;
    // A count of 0 or less still makes one try. 3 attempts sleep at most twice, since the last
    // failure leaves the loop before the sleep.
    const int tries = std::max(attempts, 1);
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // The user started or stopped sharing meanwhile: that choice wins.
        if (opGen_.load() != generation) return {};
        last = StartAtLogin();
        if (!last || !addressNotAvailable(last)) return last;
        if (attempt == tries) break;
        base::logInfo("The network is not ready yet; trying again in %s", base::formatDuration(delay));
        std::this_thread::sleep_for(delay);
    }
    return last;
}

// lifecycleMu_ is held from the first check to the end, so no second start or stop can slip in;
// mu_ is taken only in pieces, so State still answers while the engine starts.
base::Error Service::start(std::optional<uint64_t> version, const app::Profile& setup) {
    std::lock_guard lifecycle(lifecycleMu_);
    uint64_t checkedAt = 0;
    {
        std::lock_guard lock(mu_);
        if (eng_ && eng_->Running()) return base::Error("the servers are already running");
        if (version && *version != profileVer_) return changedElsewhereError();
        // Compared again after the engine has started; when no version was passed, it is the only
        // sign of a change meanwhile.
        checkedAt = profileVer_;
    }
    auto cfg = setup.Config();
    if (!cfg) return cfg.error();
    {
        std::lock_guard lock(mu_);
        (*cfg)->EnableScriptTriggers = scriptTriggers_;
        (*cfg)->AllowedTriggerCommands = allowedTriggerCommands_;
    }
    auto created = engine::Engine::New(std::shared_ptr<config::Config>(std::move(*cfg)));
    if (!created) return created.error();
    std::shared_ptr<engine::Engine> eng = std::move(*created);

    // The engine keeps this callback and the service keeps the engine, so shared pointers in it
    // would form a cycle.
    std::weak_ptr<Service> weakSelf = weak_from_this();
    std::weak_ptr<engine::Engine> weakEngine = eng;
    eng->SetOnAPIChange([weakSelf, weakEngine] {
        auto self = weakSelf.lock();
        auto changed = weakEngine.lock();
        if (self && changed) self->syncFromEngine(changed);
    });

    // Webhooks of the running setup stay away from this program's own ports.
    events::SetSelfTargetGuard(setup.selfTargetGuard());
    // The guard is in place before the engine can send its first webhook, and is taken back on
    // failure. eng_ is not yet set, so a failed start leaves the earlier state as it was.
    if (auto err = eng->Start(base::Context::background())) {
        events::SetSelfTargetGuard(nullptr);
        return friendlyStartError(err);
    }

    uint64_t started = 0;
    bool lostToASave = true;
    {
        std::lock_guard lock(mu_);
        // A save that landed while the engine started would be overwritten
        // by the older setup: it wins, and this start is undone.
        if (profileVer_ == checkedAt) {
            eng_ = eng;
            profile_ = setup;
            live_ = setup;
            lastErr_.clear();
            started = ++profileVer_;
            lostToASave = false;
        }
    }
    if (lostToASave) {
        (void)eng->Stop(base::Context::withTimeout(base::Context::background(), kStopLimit));
        events::SetSelfTargetGuard(nullptr);
        return changedElsewhereError();
    }
    // The servers already run, so a failed write is logged and the start still counts as a
    // success.
    if (auto err = saveProfileVersioned(started, setup)) base::logError("Cannot save the setup: %v", err);

    base::logInfo("Sharing started: %s", base::join(listeningLines(setup, localAddresses()), ", "));
    warnUnreachableAccounts(setup);
    warnLocalWebhooks(setup.Webhooks);
    logging_->warnLogDirShared(setup);

    // Waits for the engine to end; a server failure is kept for the state.
    engineWaiters_.go([weakSelf, eng, life = life_] {
        // A false answer means life_ was cancelled first, and the waiter leaves without a report.
        // It owns the engine but holds the service weakly, so waiting does not keep the service
        // alive.
        if (!eng->Done().waitOrDone(life)) return;
        auto self = weakSelf.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mu_);
            // A later start may have replaced eng_ and cleared lastErr_; the failure of an older
            // engine must not show up against the new one.
            if (auto err = eng->Err(); err && self->eng_ == eng) self->lastErr_ = err.message();
        }
        self->notify();
    });

    notify();
    return {};
}

base::Error Service::Stop() {
    if (auto err = guard()) return err;
    opGen_.fetch_add(1);
    base::Error err = stop();
    logging_->auditApp("app.sharing_stopped", "", err);
    return err;
}

base::Error Service::stop() {
    std::lock_guard lifecycle(lifecycleMu_);
    std::shared_ptr<engine::Engine> eng;
    {
        std::lock_guard lock(mu_);
        eng = eng_;
    }
    if (!eng) return {};
    // Works on a copy of the pointer without mu_, since the deadline is 10 seconds away and the
    // engine's callbacks need mu_ meanwhile.
    base::Error err = eng->Stop(base::Context::withTimeout(base::Context::background(), kStopLimit));
    events::SetSelfTargetGuard(nullptr);
    base::logInfo("Sharing stopped");
    notify();
    return err;
}

// start copies both values into the configuration, so a change takes effect at the next start.
void Service::SetScriptTriggers(bool enabled, std::vector<std::string> allowedCommands) {
    std::lock_guard lock(mu_);
    scriptTriggers_ = enabled;
    allowedTriggerCommands_ = std::move(allowedCommands);
}

void Service::syncFromEngine(const std::shared_ptr<engine::Engine>& eng) {
    const std::shared_ptr<config::Config>& cfg = eng->Config();
    const std::shared_ptr<auth::UserManager> mgr = eng->UserManager();
    if (!cfg || !mgr) return;

    const std::vector<auth::Account> serverAccounts = mgr->ListAccounts();
    std::string root;
    std::vector<std::string> allow, block;
    std::vector<config::TriggerConfig> triggers;
    {
        auto read = cfg->ReadLock();
        root = cfg->Root;
        allow = cfg->IPWhitelist;
        block = cfg->IPBlacklist;
        triggers = cfg->Triggers;
    }
    // The running list holds what the admin API changed.
    if (const auto running = eng->TriggerEngine()) triggers = running->GetTriggers();

    std::vector<Webhook> webhooks;
    for (const auto& trigger : triggers) {
        // Triggers of other types have no desktop form and do not enter the setup.
        if (trigger.Action.Type == "webhook") webhooks.push_back(desktopWebhook(trigger));
    }
    std::vector<Account> accounts;
    for (const auto& account : serverAccounts) accounts.push_back(desktopAccount(account, root));
    std::stable_sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) {
        return base::toLower(a.User) < base::toLower(b.User);
    });

    uint64_t version = 0;
    app::Profile saved;
    {
        std::lock_guard lock(mu_);
        // A callback from an engine that was replaced, or whose start has not been accepted yet,
        // is ignored.
        if (eng_ != eng) return;
        // Only these four fields come from the engine. The rest of profile_, such as a port saved
        // but not yet served, stays.
        for (app::Profile* p : {&profile_, &live_}) {
            p->Accounts = accounts;
            p->IPWhitelist = allow;
            p->IPBlacklist = block;
            p->Webhooks = webhooks;
        }
        // A page that loaded version 7 is refused on saving once this makes it 8, and so cannot
        // overwrite the API's changes.
        version = ++profileVer_;
        saved = profile_;
    }
    if (auto err = saveProfileVersioned(version, saved)) base::logError("Cannot save API changes to profile: %v", err);
    notify();
}

std::vector<std::string> Service::Addresses() {
    if (guard()) return {};
    return localAddresses();
}

base::Result<std::string> Service::PickFolder() {
    if (auto err = guard()) return base::fail(err);
    return host_->PickFolder("Choose a folder");
}

base::Result<FolderListing> Service::ListFolder(const std::string& path, bool files) const {
    if (auto err = guard()) return base::fail(err);
    return listFolder(path, files);
}

base::Result<std::string> Service::PickFile() {
    if (auto err = guard()) return base::fail(err);
    return host_->PickFile("Choose a file", "PEM files", "*.pem;*.key;*.crt");
}

base::Error Service::ServiceShutdown() {
    // The order matters: stop still logs, and cancelling life_ frees the waiter of an engine that
    // outlived the deadline, without which the wait could block for good. Logging closes last,
    // once no waiter can still notify. The error from stop is returned only after the rest is
    // done.
    base::Error err = stop();
    // Nothing is reported after this, even when an engine did not stop.
    life_->cancel();
    engineWaiters_.wait();
    logging_->close();
    return err;
}

}  // namespace tessaline::app
