#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace tessaline::config {

namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

// Owner read/write only: the file holds password hashes.
constexpr mode_t kConfigFileMode = 0600;

// Sealed form: salt | nonce | AES-256-GCM(JSON) | tag.
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
constexpr size_t kKeySize = 32;

constexpr int kLowestPassivePort = 1024;
constexpr int kHighestPort = 65535;

// Homes and roots may be written with "/" or "\" separators.
fs::path withSlashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(std::move(text));
}

// An absolute path with links resolved as far as it exists, without a
// trailing separator.
fs::path resolved(const fs::path& absolute) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(absolute, ec);
    if (ec) result = absolute.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// A relative path that stays at or beneath its base ("." included): not
// empty, not absolute and without a ".." step.
bool isLocal(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    return std::none_of(relative.begin(), relative.end(), [](const fs::path& step) { return step == ".."; });
}

// A map converts to a JSON object in its own (ascending byte) key order.
OrderedJson accountObject(const Config& config, const auth::Account& account) {
    std::map<std::string, OrderedJson> fields;
    fields["user"] = account.User;
    fields["pass"] = account.Pass;
    fields["perm"] = auth::PermString(account.Perm);
    fields["home"] = config.homeForFile(account.Home);
    fields["admin"] = account.Admin;
    fields["locked"] = account.Locked;
    fields["groups"] = account.Groups.empty() ? OrderedJson(nullptr) : OrderedJson(account.Groups);
    if (!account.Protocols.empty()) fields["protocols"] = account.Protocols;
    if (std::string resources = auth::ResourcePermsToString(account.ResourcePerm); !resources.empty())
        fields["resource_perms"] = std::move(resources);
    return OrderedJson(fields);
}

// Digits only; the callers have already split off any "-".
std::optional<int64_t> parsePort(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, err] = std::from_chars(text.data(), end, value);
    if (text.empty() || err != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::unique_ptr<Config> Config::Snapshot() const {
    auto copy = std::make_unique<Config>();
    const auto lock = ReadLock();
    copy->IP = IP;
    copy->PortFTP = PortFTP;
    copy->PortFTPS = PortFTPS;
    copy->PortSFTP = PortSFTP;
    copy->Root = Root;
    copy->Accounts = Accounts;
    copy->FileConfigPath = FileConfigPath;
    copy->FileConfigType = FileConfigType;
    copy->FileConfigPass = FileConfigPass;
    copy->APIListen = APIListen;
    copy->APIPort = APIPort;
    copy->APITLS = APITLS;
    copy->APITLSCert = APITLSCert;
    copy->APITLSKey = APITLSKey;
    copy->APIInsecureHTTP = APIInsecureHTTP;
    copy->FTPSCert = FTPSCert;
    copy->FTPSKey = FTPSKey;
    copy->SSHHostKey = SSHHostKey;
    copy->FTPPassive = FTPPassive;
    copy->MaxConns = MaxConns;
    copy->MaxConnsPerIP = MaxConnsPerIP;
    copy->MaxMB = MaxMB;
    copy->LogEnabled = LogEnabled;
    copy->LogMaxSizeKB = LogMaxSizeKB;
    copy->LogAutoSaveFTP = LogAutoSaveFTP;
    copy->LogAutoSaveFTPS = LogAutoSaveFTPS;
    copy->LogAutoSaveSFTP = LogAutoSaveSFTP;
    copy->IPWhitelist = IPWhitelist;
    copy->IPBlacklist = IPBlacklist;
    copy->AdminUsers = AdminUsers;
    copy->AdminGroups = AdminGroups;
    copy->BFMaxTries = BFMaxTries;
    copy->BFBlockMin = BFBlockMin;
    copy->Triggers = Triggers;
    copy->APIPublic = APIPublic;
    copy->AllowedTriggerCommands = AllowedTriggerCommands;
    copy->EnableScriptTriggers = EnableScriptTriggers;
    copy->TriggerMaxDepth = TriggerMaxDepth;
    return copy;
}

base::Json Config::PublicView() const {
    const auto lock = ReadLock();
    base::Json view = base::Json::object();
    view["ip"] = IP;
    view["portftp"] = PortFTP;
    view["portftps"] = PortFTPS;
    view["portsftp"] = PortSFTP;
    view["root"] = Root;
    view["api-listen"] = APIListen;
    view["apilisten"] = APIListen;
    view["api-port"] = APIPort;
    view["apiport"] = APIPort;
    view["ftp-passive-ports"] = FTPPassive;
    view["max-conns"] = MaxConns;
    view["max-conns-per-ip"] = MaxConnsPerIP;
    view["max-mb"] = MaxMB;
    view["log"] = LogEnabled;
    view["log-max-size-kb"] = LogMaxSizeKB;
    view["log-auto-save-ftp"] = LogAutoSaveFTP;
    view["log-auto-save-ftps"] = LogAutoSaveFTPS;
    view["log-auto-save-sftp"] = LogAutoSaveSFTP;
    view["ip-whitelist"] = IPWhitelist;
    view["ip-blacklist"] = IPBlacklist;
    view["admin-users"] = AdminUsers;
    view["admin-groups"] = AdminGroups;
    view["bf-max-tries"] = BFMaxTries;
    view["bf-block-min"] = BFBlockMin;
    view["api-public"] = APIPublic;
    view["enable-script-triggers"] = EnableScriptTriggers;
    view["trigger-max-depth"] = TriggerMaxDepth;
    return view;
}

Config::OutputMap Config::buildOutputMap() const {
    OutputMap out;
    out["ip"] = IP;
    out["api-listen"] = APIListen;
    out["api-port"] = APIPort;
    out["api-tls"] = APITLS;
    if (!APITLSCert.empty()) out["api-tls-cert"] = APITLSCert;
    if (!APITLSKey.empty()) out["api-tls-key"] = APITLSKey;
    out["api-insecure-http"] = APIInsecureHTTP;
    out["log-max-size-kb"] = LogMaxSizeKB;
    out["portftp"] = PortFTP;
    out["portftps"] = PortFTPS;
    out["portsftp"] = PortSFTP;
    out["root"] = Root;
    out["ftp-passive-ports"] = FTPPassive;
    out["max-mb"] = MaxMB;
    out["log"] = LogEnabled;
    out["log-auto-save-ftp"] = LogAutoSaveFTP;
    out["log-auto-save-ftps"] = LogAutoSaveFTPS;
    out["log-auto-save-sftp"] = LogAutoSaveSFTP;
    out["ip-whitelist"] = base::join(IPWhitelist, ",");
    out["ip-blacklist"] = base::join(IPBlacklist, ",");
    out["admin-users"] = base::join(AdminUsers, ",");
    out["admin-groups"] = base::join(AdminGroups, ",");
    out["bf-max-tries"] = BFMaxTries;
    out["bf-block-min"] = BFBlockMin;
    out["max-conns"] = MaxConns;
    out["max-conns-per-ip"] = MaxConnsPerIP;
    out["api-public"] = APIPublic;
    out["enable-script-triggers"] = EnableScriptTriggers;
    out["trigger-max-depth"] = TriggerMaxDepth;
    if (!AllowedTriggerCommands.empty()) out["allowed-trigger-commands"] = base::join(AllowedTriggerCommands, ",");
    if (!FTPSCert.empty()) out["ftps-cert"] = FTPSCert;
    if (!FTPSKey.empty()) out["ftps-key"] = FTPSKey;
    if (!SSHHostKey.empty()) out["ssh-host-key"] = SSHHostKey;
    if (!Triggers.empty()) out["triggers"] = Triggers;

    OrderedJson accounts = nullptr;
    for (const auth::Account& account : Accounts) accounts.push_back(accountObject(*this, account));
    out["accounts"] = std::move(accounts);
    return out;
}

std::string Config::homeForFile(const std::string& home) const {
    if (home.empty() || Root.empty()) return home;
    const fs::path homePath = withSlashes(home);
    // A relative home cannot be placed against the root.
    if (!homePath.is_absolute()) return home;
    std::error_code ec;
    const fs::path rootPath = fs::absolute(withSlashes(Root), ec);
    if (ec) return home;
    const fs::path relative = resolved(homePath).lexically_relative(resolved(rootPath));
    if (isLocal(relative)) return relative.string();
    return home;
}

std::string Config::encodePlain() const {
    OutputMap out;
    {
        const auto lock = ReadLock();
        out = buildOutputMap();
    }
    return base::encodeJSON(OrderedJson(out), 2);
}

base::Error Config::SaveToFile(const std::string& path) const {
    const std::lock_guard persisting(persistMu);
    return base::writeFileAtomic(path, encodePlain(), kConfigFileMode);
}

base::Error Config::SaveEncryptedFile(const std::string& path, std::string_view password) const {
    if (password.empty()) return base::Error("password required for encrypted config");
    const std::lock_guard persisting(persistMu);
    const std::string plain = encodePlain();

    const std::string salt = base::randomBytes(kSaltSize);
    const auto key = base::scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeySize);
    if (!key) return key.error();
    const std::string nonce = base::randomBytes(kNonceSize);
    const auto sealed = base::aesGcmSeal(*key, nonce, plain);
    if (!sealed) return sealed.error();
    return base::writeFileAtomic(path, salt + nonce + *sealed, kConfigFileMode);
}

base::Error Config::Persist() const {
    std::string path, type, password;
    {
        const auto lock = ReadLock();
        path = FileConfigPath;
        type = FileConfigType;
        password = FileConfigPass;
    }
    if (path.empty()) return base::Error("no file-config path configured");
    if (base::equalFold(type, "binary")) return SaveEncryptedFile(path, password);
    return SaveToFile(path);
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> items;
    for (const std::string& piece : base::split(text, ",")) {
        const std::string_view item = base::trimSpace(piece);
        if (!item.empty()) items.emplace_back(item);
    }
    return items;
}

base::Result<PortRange> ParsePassivePorts(std::string_view text) {
    const std::string_view trimmed = base::trimSpace(text);
    if (trimmed.empty()) return PortRange{};
    const std::vector<std::string> pieces = base::split(trimmed, "-");
    if (pieces.size() == 1) {
        const auto port = parsePort(base::trimSpace(pieces[0]));
        if (!port || *port < kLowestPassivePort || *port > kHighestPort)
            return base::fail(base::errorf("invalid passive port %q: use a port between 1024 and 65535", text));
        return PortRange{static_cast<int>(*port), static_cast<int>(*port)};
    }
    if (pieces.size() == 2) {
        const auto first = parsePort(base::trimSpace(pieces[0]));
        const auto last = parsePort(base::trimSpace(pieces[1]));
        if (first && last && *first >= kLowestPassivePort && *last <= kHighestPort && *first <= *last)
            return PortRange{static_cast<int>(*first), static_cast<int>(*last)};
    }
    return base::fail(base::errorf("invalid passive port range %q: use A-B with 1024 <= A <= B <= 65535", text));
}

}  // namespace tessaline::config
