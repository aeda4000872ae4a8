#include "auth/account.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "auth/home_path.hpp"
#include "auth/username.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace tessaline::auth {
namespace {

// A word of a text form and the flag it stands for. Aliases are accepted
// when reading but never written.
template <typename Set>
struct FlagWord {
    std::string_view word;
    bool Set::*flag;
    bool alias = false;
};

constexpr std::array<FlagWord<PermSet>, 4> kPermWords = {{
    {"read", &PermSet::Read},
    {"write", &PermSet::Write},
    {"delete", &PermSet::Delete},
    {"list", &PermSet::List},
}};

constexpr std::array<FlagWord<ResourcePerms>, 10> kResourceWords = {{
    {"dashboard", &ResourcePerms::Dashboard},
    {"api", &ResourcePerms::API},
    {"triggers", &ResourcePerms::Triggers},
    {"webhooks", &ResourcePerms::Webhooks},
    {"activity_log", &ResourcePerms::ActivityLog},
    {"activity-log", &ResourcePerms::ActivityLog, true},
    {"activitylog", &ResourcePerms::ActivityLog, true},
    {"sessions", &ResourcePerms::Sessions},
    {"accounts", &ResourcePerms::Accounts},
    {"config", &ResourcePerms::Config},
}};

template <typename Set, size_t N>
std::string writeWords(const Set& set, const std::array<FlagWord<Set>, N>& words) {
    std::string out;
    for (const auto& w : words) {
        if (w.alias || !(set.*w.flag)) continue;
        if (!out.empty()) out += ',';
        out += w.word;
    }
    return out;
}

template <typename Set, size_t N>
Set readWords(std::string_view text, const std::array<FlagWord<Set>, N>& words) {
    Set set;
    if (text.empty()) return set;
    for (const auto& piece : base::split(text, ",")) {
        const std::string_view word = base::trimSpace(piece);
        for (const auto& w : words)
            if (base::equalFold(word, w.word)) set.*w.flag = true;
    }
    return set;
}

}  // namespace

bool Account::HasResourcePerm(std::string_view resource) const {
    if (Admin) return true;
    const std::string name = base::toLower(resource);
    for (const auto& w : kResourceWords)
        if (name == w.word) return ResourcePerm.*w.flag;
    return false;
}

bool Account::AllowsProtocol(std::string_view protocol) const {
    if (Protocols.empty() || protocol.empty()) return true;
    const std::string name = base::toLower(protocol);
    return std::find(Protocols.begin(), Protocols.end(), name) != Protocols.end();
}

std::string PermString(const PermSet& p) { return writeWords(p, kPermWords); }

PermSet ParsePermFlags(std::string_view text) { return readWords(text, kPermWords); }

std::string ResourcePermsToString(const ResourcePerms& p) { return writeWords(p, kResourceWords); }

ResourcePerms ParseResourcePerms(std::string_view text) { return readWords(text, kResourceWords); }

base::Result<std::vector<std::string>> NormalizeProtocols(const std::vector<std::string>& protocols) {
    std::array<bool, std::size(kProtocolNames)> named{};
    for (const auto& entry : protocols) {
        const std::string name = base::toLower(base::trimSpace(entry));
        if (name.empty()) continue;
        auto it = std::find(std::begin(kProtocolNames), std::end(kProtocolNames), name);
        if (it == std::end(kProtocolNames))
            return base::fail(base::errorf("unknown protocol %q (want ftp, ftps or sftp)", name));
        named[static_cast<size_t>(it - std::begin(kProtocolNames))] = true;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < named.size(); ++i)
        if (named[i]) out.emplace_back(kProtocolNames[i]);
    if (out.size() == named.size()) out.clear();  // all of them: the same as none
    return out;
}

base::Result<Account> NewAccount(std::string_view user, std::string_view pass, std::string_view perms,
                                 std::string_view home, std::string_view root) {
    const std::string_view name = base::trimSpace(user);
    if (name.empty() || pass.empty()) return base::fail(base::Error("invalid account: empty user/pass"));
    if (auto err = ValidateUsername(name)) return base::fail(err);
    std::string_view wantedHome = base::trimSpace(home);
    if (wantedHome.empty()) wantedHome = name;
    auto resolved = SafeJoin(root, wantedHome);
    if (!resolved) return base::fail(base::errorf("home path invalid: %v", resolved.error()));

    Account account;
    account.User = std::string(name);
    account.Pass = std::string(pass);
    account.Perm = ParsePermFlags(perms);
    account.Home = std::move(*resolved);
    return account;
}

void to_json(base::OrderedJson& j, const PermSet& p) {
    j = base::OrderedJson::object();
    for (const auto& w : kPermWords) j[std::string(w.word)] = p.*w.flag;
}

void from_json(const base::OrderedJson& j, PermSet& p) {
    p = PermSet{};
    for (const auto& w : kPermWords) base::readMember(j, w.word, p.*w.flag);
}

void to_json(base::OrderedJson& j, const ResourcePerms& p) {
    j = base::OrderedJson::object();
    for (const auto& w : kResourceWords)
        if (!w.alias) j[std::string(w.word)] = p.*w.flag;
}

void from_json(const base::OrderedJson& j, ResourcePerms& p) {
    p = ResourcePerms{};
    for (const auto& w : kResourceWords)
        if (!w.alias) base::readMember(j, w.word, p.*w.flag);
}

void to_json(base::OrderedJson& j, const Account& a) {
    j = base::OrderedJson::object();
    j["user"] = a.User;
    j["perm"] = a.Perm;
    j["resource_perms"] = a.ResourcePerm;
    j["home"] = a.Home;
    j["locked"] = a.Locked;
    j["admin"] = a.Admin;
    j["groups"] = a.Groups;
    if (!a.Protocols.empty()) j["protocols"] = a.Protocols;
}

void from_json(const base::OrderedJson& j, Account& a) {
    a = Account{};
    base::readMember(j, "user", a.User);
    base::readMember(j, "perm", a.Perm);
    base::readMember(j, "resource_perms", a.ResourcePerm);
    base::readMember(j, "home", a.Home);
    base::readMember(j, "locked", a.Locked);
    base::readMember(j, "admin", a.Admin);
    base::readMember(j, "groups", a.Groups);
    base::readMember(j, "protocols", a.Protocols);
}

}  // namespace tessaline::auth
