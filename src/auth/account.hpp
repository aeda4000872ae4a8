// The account record, its file rights and admin-API resource rights, with
// their text and JSON forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tessaline::auth {

// File rights.
struct PermSet {
    bool Read = false;
    bool Write = false;
    bool Delete = false;
    bool List = false;

    bool operator==(const PermSet&) const = default;
};

// Admin-API resource rights.
struct ResourcePerms {
    bool Dashboard = false;
    bool API = false;
    bool Triggers = false;
    bool Webhooks = false;
    bool ActivityLog = false;
    bool Sessions = false;
    bool Accounts = false;
    bool Config = false;

    bool operator==(const ResourcePerms&) const = default;
};

struct Account {
    std::string User;
    std::string Pass;  // bcrypt hash, or a plain password not yet upgraded; never serialised
    PermSet Perm;
    ResourcePerms ResourcePerm;
    std::string Home;
    bool Locked = false;
    bool Admin = false;
    std::vector<std::string> Groups;
    std::vector<std::string> Protocols;  // empty: every protocol

    // Administrators hold every right; for others the lower-cased name is one
    // of the words of the ResourcePerms text form, or false when unknown.
    bool HasResourcePerm(std::string_view resource) const;
    // True when Protocols is empty (every protocol), the name is empty, or the
    // lower-cased name is in the list.
    bool AllowsProtocol(std::string_view protocol) const;
};

// Text forms: "read,list" and "dashboard,api,..." in field order.
std::string PermString(const PermSet& p);
PermSet ParsePermFlags(std::string_view text);
std::string ResourcePermsToString(const ResourcePerms& p);
ResourcePerms ParseResourcePerms(std::string_view text);

// The protocol names in their canonical order.
inline constexpr std::string_view kProtocolNames[] = {"ftp", "ftps", "sftp"};

// Trims and lower-cases each entry and drops empty ones; fails on a name that
// is not a protocol. Naming no protocol or all of them gives the empty list
// (every protocol), otherwise the named ones in canonical order.
base::Result<std::vector<std::string>> NormalizeProtocols(const std::vector<std::string>& protocols);

// An account from the desktop setup: the name and home are trimmed, an empty
// home is the folder named like the account, and the home is resolved under
// `root` with SafeJoin. The password is kept as given (the store hashes it).
base::Result<Account> NewAccount(std::string_view user, std::string_view pass, std::string_view perms,
                                 std::string_view home, std::string_view root);

// JSON forms (keys "read", "write", ...; account keys "user", "perm", ...).
void to_json(base::OrderedJson& j, const PermSet& p);
void from_json(const base::OrderedJson& j, PermSet& p);
void to_json(base::OrderedJson& j, const ResourcePerms& p);
void from_json(const base::OrderedJson& j, ResourcePerms& p);
void to_json(base::OrderedJson& j, const Account& a);
void from_json(const base::OrderedJson& j, Account& a);

}  // namespace tessaline::auth
