// The saved setup as the user edits it in the desktop: its records and JSON
// form, the checks made before saving and before sharing starts, and the
// conversion into the server configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "config/trigger.hpp"
#include "events/webhook.hpp"

namespace tessaline::app {

struct Protocol {
    bool Enabled = false;
    int64_t Port = 0;

    bool operator==(const Protocol&) const = default;
};

struct APISettings {
    bool Enabled = false;
    int64_t Port = 0;
    bool LAN = false;  // reachable from other computers, not only this one

    bool operator==(const APISettings&) const = default;
};

// The desktop form of an account.
struct Account {
    std::string User;
    std::string Password;  // newly typed; never stored, never sent back
    bool HasPassword = false;
    bool Read = false;
    bool Write = false;
    bool Delete = false;
    bool List = false;
    std::string Home;  // empty: <root>/<user>; ".": the root; else relative to the root
    bool Admin = false;
    std::vector<std::string> Access;     // admin-API access right names
    std::vector<std::string> Protocols;  // empty: every protocol
    bool Locked = false;
    std::string hash;  // bcrypt hash of the password; not part of the JSON form

    bool operator==(const Account&) const = default;

    // The file rights as a comma list: "read,write,delete,list" in that order.
    std::string perms() const;
};

struct Webhook {
    std::string Name;
    bool Enabled = false;
    std::vector<std::string> Events;
    std::string URL;
    std::string PathGlob;
    bool LocalNetwork = false;  // the user allowed local-network targets
    std::string Secret;

    bool operator==(const Webhook&) const = default;

    // Trims the fields, turns blanks in the name into "-", cleans the event
    // list, and checks the resulting trigger.
    base::Error normalize();
    // The trigger definition the engine runs for this webhook.
    config::TriggerConfig trigger() const;
};

// One of the program's own listening ports.
struct ownPort {
    std::string what;  // "FTP", "FTPS", "SFTP" or "API"
    int64_t port = 0;

    bool operator==(const ownPort&) const = default;
};

// Answers whether (address, port) is one of this program's own listening
// sockets; webhook connections consult it.
using SelfTargetGuard = events::SelfTargetGuard;

struct Profile {
    std::string IP;
    std::string Root;
    Protocol FTP;
    Protocol FTPS;
    Protocol SFTP;
    std::string FTPSCert;
    std::string FTPSKey;
    std::string SSHHostKey;
    std::vector<Account> Accounts;
    int64_t MaxUploadMB = 0;
    int64_t BFMaxTries = 0;
    int64_t BFBlockMin = 0;
    std::vector<std::string> IPWhitelist;
    std::vector<std::string> IPBlacklist;
    std::string PassivePorts;
    int64_t MaxConns = 0;
    int64_t MaxConnsPerIP = 0;
    APISettings API;
    std::vector<Webhook> Webhooks;

    bool operator==(const Profile&) const = default;

    // The numeric settings' bounds.
    base::Error checkNumbers() const;
    // The checks made before the setup is saved.
    base::Error validate() const;
    // Replaces typed passwords with hashes; an account without a typed
    // password keeps the hash of the same-named account of `previous`.
    // Leaves the accounts unchanged on failure.
    base::Error hashPasswords(const Profile* previous);
    // The checks made before sharing starts, and the server configuration.
    base::Result<std::unique_ptr<config::Config>> Config() const;
    // Access rights, admin API and webhooks of the configuration being
    // built; `accounts` are its server accounts, one per account here.
    base::Error applyManagement(config::Config& cfg, std::vector<auth::Account>& accounts) const;

    // Enabled file protocols in the order FTP, FTPS, SFTP, then the API.
    std::vector<ownPort> ownPorts() const;
    // Refuses webhooks whose URL points at one of this program's own ports
    // on this computer.
    base::Error checkWebhookTargets(const std::vector<Webhook>& webhooks) const;
    // Whether a host name or address names this computer; may look the
    // name up (at most 2 seconds).
    bool isThisComputer(std::string_view host) const;
    // Loopback, unspecified, the listening address, or an interface address.
    bool isOwnAddress(std::string_view address) const;
    // A predicate over a copy of this setup, for outbound webhook delivery.
    SelfTargetGuard selfTargetGuard() const;

    // The enabled protocols ("ftp", "ftps", "sftp") the account may use.
    std::vector<std::string> reachableBy(const Account& account) const;
};

// The setup used when nothing was ever saved.
Profile DefaultProfile();

// A setup given as JSON text ("setup import"): the default setup with the
// keys of the text applied. Refuses text that is not a JSON object and
// values of the wrong type; the result is not validated yet.
base::Result<Profile> DecodeSetup(std::string_view text);

// Logs a warning for each account that can use none of the enabled protocols.
void warnUnreachableAccounts(const Profile& profile);

// The canonical list of access right names, each once.
base::Result<std::vector<std::string>> normalizeAccess(const std::vector<std::string>& names);

// Normalized copies of the webhooks; names must differ without regard to case.
base::Result<std::vector<Webhook>> normalizeWebhooks(const std::vector<Webhook>& webhooks);
// Logs a warning for each enabled webhook allowed to reach the local network.
void warnLocalWebhooks(const std::vector<Webhook>& webhooks);
// The webhook names joined with ",".
std::string webhookNames(const std::vector<Webhook>& webhooks);

// Short texts for audit lines: what changed in the accounts between two
// setups, and what a start of sharing serves (`listening` are the lines
// naming the listening addresses).
std::string accountChanges(const Profile& before, const Profile& after);
std::string sharingDetail(const Profile& profile, const std::vector<std::string>& listening);

// Entries trimmed of surrounding white space; empty ones dropped.
std::vector<std::string> trimAll(const std::vector<std::string>& entries);

// JSON forms with the desktop's camel-case keys. Decoding sets the fields
// whose keys are present and not null and throws nlohmann's type_error on a
// value of the wrong type; an account's hash is never part of it.
void to_json(base::OrderedJson& j, const Protocol& p);
void from_json(const base::OrderedJson& j, Protocol& p);
void to_json(base::OrderedJson& j, const APISettings& a);
void from_json(const base::OrderedJson& j, APISettings& a);
void to_json(base::OrderedJson& j, const Account& a);
void from_json(const base::OrderedJson& j, Account& a);
void to_json(base::OrderedJson& j, const Webhook& w);
void from_json(const base::OrderedJson& j, Webhook& w);
void to_json(base::OrderedJson& j, const Profile& p);
void from_json(const base::OrderedJson& j, Profile& p);

}  // namespace tessaline::app
