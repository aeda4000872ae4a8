/*
 * Turns the setup the user edits into something the server can run, and moves it to and from JSON.
 * Text is decoded onto a default setup; before saving, validate() checks it loosely and
 * hashPasswords() swaps typed passwords for hashes. Config() is the strict path: it demands a
 * root, an enabled protocol and accounts that already carry hashes, builds the server accounts,
 * and lets applyManagement() add access rights, the admin API and webhooks. So hashPasswords() has
 * to run before Config(), which looks only at the hashes. Failures come back as error values, and
 * the first one found ends the check.
 */
#include "app/profile.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "auth/password.hpp"
#include "auth/username.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace tessaline::app {
namespace {

constexpr int64_t kMaxPort = 65535;

// One inclusive range, tied to its setting by a pointer to member so that checkNumbers() can loop
// over the settings.
struct NumberBound {
    const char* name;
    int64_t Profile::*field;
    int64_t lowest;
    int64_t highest;
};

// The names are the JSON keys of the settings and appear in the error text. The two bf settings
// start at 1, so a zero there is refused, while the other three accept 0, which is also what a new
// Profile holds.
constexpr std::array<NumberBound, 5> kNumberBounds{{
    {"maxUploadMB", &Profile::MaxUploadMB, 0, 16777216},
    {"bfMaxTries", &Profile::BFMaxTries, 1, 1000000},
    {"bfBlockMin", &Profile::BFBlockMin, 1, 1000000},
    {"maxConns", &Profile::MaxConns, 0, 1000000},
    {"maxConnsPerIP", &Profile::MaxConnsPerIP, 0, 1000000},
}};

// Holds a reference into the Profile it was made from, so it must not outlive that Profile.
struct NamedProtocol {
    const char* name;
    const Protocol& protocol;
};

// The order here decides which protocol is reported first when several have a bad port.
std::array<NamedProtocol, 3> fileProtocols(const Profile& p) {
    return {{{"FTP", p.FTP}, {"FTPS", p.FTPS}, {"SFTP", p.SFTP}}};
}

bool portInRange(int64_t port) { return port >= 1 && port <= kMaxPort; }

// A disabled protocol is skipped, so its port may hold any number until it is switched on: {false,
// 0} passes and {true, 70000} fails.
base::Error checkProtocolPorts(const Profile& p) {
    for (const auto& [name, protocol] : fileProtocols(p)) {
        if (protocol.Enabled && !portInRange(protocol.Port))
            return base::errorf("%s port must be between 1 and 65535", name);
    }
    return {};
}

// The position in this array is the canonical order: normalizeAccess() uses it as the index of its
// flags and of its output.
constexpr std::array<std::string_view, 7> kAccessNames{"dashboard", "sessions", "activity_log", "triggers",
                                                       "accounts",  "config",   "api"};

// The folder need not exist, and symbolic links are not resolved, because the path is normalised
// as text. "/srv/share/../data/" becomes "/srv/data/" and then loses its last slash; a lone "/" is
// kept by the size test.
base::Result<std::string> absoluteRoot(std::string_view root) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(root), ec);
    if (ec) return base::fail(base::Error(ec.message()));
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// Config() hands this text to auth::NewAccount(). Read and List alone give "read,list", and no
// rights at all give an empty text.
std::string Account::perms() const {
    std::vector<std::string> names;
    if (Read) names.emplace_back("read");
    if (Write) names.emplace_back("write");
    if (Delete) names.emplace_back("delete");
    if (List) names.emplace_back("list");
    return base::join(names, ",");
}

// The bf values have to be set because the zero of a fresh Profile lies below their lower bound of
// 1. Root and accounts stay empty, so Config() refuses this setup until the user has given both.
Profile DefaultProfile() {
    Profile p;
    p.IP = "0.0.0.0";
    p.FTP = {false, 2121};
    p.FTPS = {false, 2990};
    p.SFTP = {true, 2222};
    p.BFMaxTries = 5;
    p.BFBlockMin = 15;
    p.API = {false, 8080, false};
    return p;
}

std::vector<std::string> trimAll(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        std::string_view trimmed = base::trimSpace(entry);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

base::Error Profile::checkNumbers() const {
    for (const auto& bound : kNumberBounds) {
        const int64_t value = this->*bound.field;
        if (value < bound.lowest || value > bound.highest)
            return base::errorf("setting %s must be between %d and %d", bound.name, bound.lowest, bound.highest);
    }
    return {};
}

// Leaves out what Config() insists on, namely a root folder, an enabled protocol and at least one
// account, so a half-finished setup can still be saved.
base::Error Profile::validate() const {
    if (auto err = checkNumbers()) return err;
    if (auto range = config::ParsePassivePorts(PassivePorts); !range) return range.error();
    if (auto err = checkProtocolPorts(*this)) return err;
    std::set<std::string> seen;
    for (const auto& account : Accounts) {
        if (auth::ValidateUsername(base::trimSpace(account.User)))
            return base::errorf("invalid username %q", account.User);
        // insert() reports false when the normalised name is already in the set, which catches two
        // spellings that normalise to the same name.
        if (!seen.insert(auth::NormalizeUsername(account.User)).second)
            return base::errorf("account %q is listed twice", account.User);
    }
    return {};
}

base::Error Profile::hashPasswords(const Profile* previous) {
    // The work happens on a copy that replaces Accounts only at the end, so an error on the third
    // account does not leave the first two changed.
    std::vector<Account> accounts = Accounts;
    std::map<std::string, std::string> previousHashes;
    if (previous != nullptr) {
        // Keyed in lower case, so "Bob" still finds the hash kept for "bob". With no previous
        // setup the map stays empty and each account needs a typed password.
        for (const auto& account : previous->Accounts) previousHashes[base::toLower(account.User)] = account.hash;
    }
    for (auto& account : accounts) {
        account.User = std::string(base::trimSpace(account.User));
        if (!account.Password.empty()) {
            auto hashed = auth::HashPassword(account.Password);
            if (!hashed) return hashed.error();
            account.hash = std::move(*hashed);
        } else {
            auto it = previousHashes.find(base::toLower(account.User));
            // A renamed account without a typed password lands here too, because its new name has
            // no earlier hash.
            if (it == previousHashes.end() || it->second.empty())
                return base::errorf("account %q needs a password", account.User);
            account.hash = it->second;
        }
        // to_json() writes out a password that is not empty, so the plain text has to go once the
        // hash exists.
        account.Password.clear();
        account.HasPassword = true;
    }
    Accounts = std::move(accounts);
    return {};
}

// The checks start with the most basic omission, so the user hears about a missing root before a
// bad number. On failure no partial configuration is returned.
base::Result<std::unique_ptr<config::Config>> Profile::Config() const {
    const std::string_view root = base::trimSpace(Root);
    if (root.empty()) return base::fail(base::Error("choose a root folder"));
    auto absRoot = absoluteRoot(root);
    if (!absRoot) return base::fail(absRoot.error());
    if (!FTP.Enabled && !FTPS.Enabled && !SFTP.Enabled)
        return base::fail(base::Error("enable at least one of FTP, FTPS or SFTP"));
    if (Accounts.empty()) return base::fail(base::Error("add at least one account"));
    if (auto err = checkNumbers()) return base::fail(err);
    if (auto range = config::ParsePassivePorts(PassivePorts); !range) return base::fail(range.error());

    std::vector<auth::Account> serverAccounts;
    std::set<std::string> seen;
    for (const auto& account : Accounts) {
        // Checked here as well as in validate(), because Service::Start() comes this way without
        // calling validate().
        if (!seen.insert(auth::NormalizeUsername(account.User)).second)
            return base::fail(base::errorf("account %q is listed twice", account.User));
        if (account.hash.empty()) return base::fail(base::errorf("account %q needs a password", account.User));
        auto made = auth::NewAccount(account.User, account.hash, account.perms(), account.Home, *absRoot);
        if (!made) return base::fail(base::errorf("account %q: %w", account.User, made.error()));
        made->Locked = account.Locked;
        auto protocols = auth::NormalizeProtocols(account.Protocols);
        if (!protocols) return base::fail(base::errorf("account %q: %w", account.User, protocols.error()));
        made->Protocols = std::move(*protocols);
        // Each pass adds exactly one server account or returns, which keeps serverAccounts in step
        // with Accounts; applyManagement() pairs them by index.
        serverAccounts.push_back(std::move(*made));
    }

    auto cfg = std::make_unique<config::Config>();
    const std::string_view ip = base::trimSpace(IP);
    cfg->IP = ip.empty() ? "0.0.0.0" : std::string(ip);
    cfg->Root = *absRoot;
    cfg->FTPSCert = FTPSCert;
    cfg->FTPSKey = FTPSKey;
    cfg->SSHHostKey = SSHHostKey;
    // Logging, its size limit and the trigger depth have no setting in the Profile, so each
    // configuration gets the fixed values given here.
    cfg->LogEnabled = true;
    cfg->LogMaxSizeKB = 10240;
    cfg->MaxMB = MaxUploadMB;
    cfg->BFMaxTries = BFMaxTries;
    cfg->BFBlockMin = BFBlockMin;
    cfg->IPWhitelist = trimAll(IPWhitelist);
    cfg->IPBlacklist = trimAll(IPBlacklist);
    cfg->FTPPassive = std::string(base::trimSpace(PassivePorts));
    cfg->MaxConns = MaxConns;
    cfg->MaxConnsPerIP = MaxConnsPerIP;
    cfg->TriggerMaxDepth = 1;
    // The admin API starts out with port 0 on the loopback address. applyManagement() sets the
    // port when the API is enabled, and widens the address only when LAN is set as well.
    cfg->APIListen = "127.0.0.1";
    cfg->APIPort = 0;
    if (auto err = checkProtocolPorts(*this)) return base::fail(err);
    // A disabled protocol gets port 0 whatever number the Profile remembers for it.
    cfg->PortFTP = FTP.Enabled ? FTP.Port : 0;
    cfg->PortFTPS = FTPS.Enabled ? FTPS.Port : 0;
    cfg->PortSFTP = SFTP.Enabled ? SFTP.Port : 0;
    // Must come before the move below, since it writes the admin flag and the resource rights into
    // serverAccounts.
    if (auto err = applyManagement(*cfg, serverAccounts)) return base::fail(err);
    cfg->Accounts = std::move(serverAccounts);
    return cfg;
}

// Marks each recognised name in a flag array and then reads the flags in order, which both sorts
// and removes duplicates: {"API", " dashboard", "api"} becomes {"dashboard", "api"}. One unknown
// name, an empty one included, fails the whole list.
base::Result<std::vector<std::string>> normalizeAccess(const std::vector<std::string>& names) {
    std::array<bool, kAccessNames.size()> granted{};
    for (const auto& name : names) {
        const std::string_view trimmed = base::trimSpace(name);
        auto it = std::find_if(kAccessNames.begin(), kAccessNames.end(),
                               [&](std::string_view known) { return base::equalFold(known, trimmed); });
        if (it == kAccessNames.end()) return base::fail(base::errorf("unknown access right %q", name));
        granted[it - kAccessNames.begin()] = true;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < kAccessNames.size(); ++i) {
        if (granted[i]) out.emplace_back(kAccessNames[i]);
    }
    return out;
}

// On an error cfg and accounts may already be partly filled; Config() discards both in that case.
base::Error Profile::applyManagement(config::Config& cfg, std::vector<auth::Account>& accounts) const {
    for (size_t i = 0; i < Accounts.size() && i < accounts.size(); ++i) {
        auto access = normalizeAccess(Accounts[i].Access);
        if (!access) return base::errorf("account %q: %w", Accounts[i].User, access.error());
        accounts[i].Admin = Accounts[i].Admin;
        accounts[i].ResourcePerm = auth::ParseResourcePerms(base::join(*access, ","));
        // The webhook resources are part of managing triggers.
        accounts[i].ResourcePerm.Webhooks = accounts[i].ResourcePerm.Triggers;
    }
    if (API.Enabled) {
        if (!portInRange(API.Port)) return base::Error("API port must be between 1 and 65535");
        for (const auto& [name, protocol] : fileProtocols(*this)) {
            // Only enabled file protocols can collide: API port 2222 is refused while SFTP uses
            // 2222, but accepted when SFTP is off.
            if (protocol.Enabled && protocol.Port == API.Port)
                return base::errorf("API port %d is already used by a file server", API.Port);
        }
        cfg.APIPort = API.Port;
        if (API.LAN) cfg.APIListen = "0.0.0.0";
    }
    // Works on normalised copies, so the Profile keeps the text as the user wrote it, and the
    // targets are checked in the same form that becomes triggers.
    auto webhooks = normalizeWebhooks(Webhooks);
    if (!webhooks) return webhooks.error();
    if (auto err = checkWebhookTargets(*webhooks)) return err;
    cfg.Triggers.clear();
    for (const auto& webhook : *webhooks) cfg.Triggers.push_back(webhook.trigger());
    return {};
}

// JSON forms.

void to_json(base::OrderedJson& j, const Protocol& p) {
    j = base::OrderedJson::object();
    j["enabled"] = p.Enabled;
    j["port"] = p.Port;
}

void from_json(const base::OrderedJson& j, Protocol& p) {
    base::readMember(j, "enabled", p.Enabled);
    base::readMember(j, "port", p.Port);
}

void to_json(base::OrderedJson& j, const APISettings& a) {
    j = base::OrderedJson::object();
    j["enabled"] = a.Enabled;
    j["port"] = a.Port;
    j["lan"] = a.LAN;
}

void from_json(const base::OrderedJson& j, APISettings& a) {
    base::readMember(j, "enabled", a.Enabled);
    base::readMember(j, "port", a.Port);
    base::readMember(j, "lan", a.LAN);
}

// The hash is not written, so an account that went through JSON has lost it and hashPasswords()
// must find it in the previous setup. "password" and "locked" appear only when they carry
// something.
void to_json(base::OrderedJson& j, const Account& a) {
    j = base::OrderedJson::object();
    j["user"] = a.User;
    if (!a.Password.empty()) j["password"] = a.Password;
    j["hasPassword"] = a.HasPassword;
    j["read"] = a.Read;
    j["write"] = a.Write;
    j["delete"] = a.Delete;
    j["list"] = a.List;
    j["home"] = a.Home;
    j["admin"] = a.Admin;
    j["access"] = a.Access;
    j["protocols"] = a.Protocols;
    if (a.Locked) j["locked"] = true;
}

// "hasPassword" is taken over as it comes, but hashPasswords() ignores it: an account claiming
// true without a typed password or a known hash is still refused.
void from_json(const base::OrderedJson& j, Account& a) {
    base::readMember(j, "user", a.User);
    base::readMember(j, "password", a.Password);
    base::readMember(j, "hasPassword", a.HasPassword);
    base::readMember(j, "read", a.Read);
    base::readMember(j, "write", a.Write);
    base::readMember(j, "delete", a.Delete);
    base::readMember(j, "list", a.List);
    base::readMember(j, "home", a.Home);
    base::readMember(j, "admin", a.Admin);
    base::readMember(j, "access", a.Access);
    base::readMember(j, "protocols", a.Protocols);
    base::readMember(j, "locked", a.Locked);
}

void to_json(base::OrderedJson& j, const Webhook& w) {
    j = base::OrderedJson::object();
    j["name"] = w.Name;
    j["enabled"] = w.Enabled;
    j["events"] = w.Events;
    j["url"] = w.URL;
    j["pathGlob"] = w.PathGlob;
    j["localNetwork"] = w.LocalNetwork;
    if (!w.Secret.empty()) j["secret"] = w.Secret;
}

void from_json(const base::OrderedJson& j, Webhook& w) {
    base::readMember(j, "name", w.Name);
    base::readMember(j, "enabled", w.Enabled);
    base::readMember(j, "events", w.Events);
    base::readMember(j, "url", w.URL);
    base::readMember(j, "pathGlob", w.PathGlob);
    base::readMember(j, "localNetwork", w.LocalNetwork);
    base::readMember(j, "secret", w.Secret);
}

// The ordered JSON type keeps insertion order, so the assignments below fix the order of the keys
// in the output.
void to_json(base::OrderedJson& j, const Profile& p) {
    j = base::OrderedJson::object();
    j["ip"] = p.IP;
    j["root"] = p.Root;
    j["ftp"] = p.FTP;
    j["ftps"] = p.FTPS;
    j["sftp"] = p.SFTP;
    j["ftpsCert"] = p.FTPSCert;
    j["ftpsKey"] = p.FTPSKey;
    j["sshHostKey"] = p.SSHHostKey;
    j["accounts"] = p.Accounts;
    j["maxUploadMB"] = p.MaxUploadMB;
    j["bfMaxTries"] = p.BFMaxTries;
    j["bfBlockMin"] = p.BFBlockMin;
    j["ipWhitelist"] = p.IPWhitelist;
    j["ipBlacklist"] = p.IPBlacklist;
    j["passivePorts"] = p.PassivePorts;
    j["maxConns"] = p.MaxConns;
    j["maxConnsPerIP"] = p.MaxConnsPerIP;
    j["api"] = p.API;
    j["webhooks"] = p.Webhooks;
}

// The keys have to match those in to_json() letter for letter; a key that is not found leaves its
// field untouched without an error.
void from_json(const base::OrderedJson& j, Profile& p) {
    base::readMember(j, "ip", p.IP);
    base::readMember(j, "root", p.Root);
    base::readMember(j, "ftp", p.FTP);
    base::readMember(j, "ftps", p.FTPS);
    base::readMember(j, "sftp", p.SFTP);
    base::readMember(j, "ftpsCert", p.FTPSCert);
    base::readMember(j, "ftpsKey", p.FTPSKey);
    base::readMember(j, "sshHostKey", p.SSHHostKey);
    base::readMember(j, "accounts", p.Accounts);
    base::readMember(j, "maxUploadMB", p.MaxUploadMB);
    base::readMember(j, "bfMaxTries", p.BFMaxTries);
    base::readMember(j, "bfBlockMin", p.BFBlockMin);
    base::readMember(j, "ipWhitelist", p.IPWhitelist);
    base::readMember(j, "ipBlacklist", p.IPBlacklist);
    base::readMember(j, "passivePorts", p.PassivePorts);
    base::readMember(j, "maxConns", p.MaxConns);
    base::readMember(j, "maxConnsPerIP", p.MaxConnsPerIP);
    base::readMember(j, "api", p.API);
    base::readMember(j, "webhooks", p.Webhooks);
}

base::Result<Profile> DecodeSetup(std::string_view text) {
    // Starting from the defaults means that {"maxConns": 50} changes that one setting and keeps
    // SFTP on port 2222.
    Profile setup = DefaultProfile();
    try {
        const auto json = base::OrderedJson::parse(text);
        // Text such as "[]" parses without an error, so the type needs its own test.
        if (!json.is_object()) return base::fail(base::Error("the setup must be a JSON object"));
        // A value of the wrong type throws here, and the handler that serves malformed text turns
        // it into an error value as well.
        json.get_to(setup);
    } catch (const base::OrderedJson::exception& e) {
        return base::fail(base::errorf("the setup is not valid: %s", e.what()));
    }
    return setup;
}

}  // namespace tessaline::app
