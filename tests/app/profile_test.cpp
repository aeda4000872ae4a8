/*
 * Checks how a Profile gets from JSON to the configuration a server runs on. The tests cover the
 * JSON mapping, the number limits, the looser checks made before saving, the hashing of typed
 * passwords, and Config, which either refuses with an error or returns the finished configuration.
 * Most tests start from startable(), which Config accepts as it stands, change something and
 * compare the resulting message or fields. Every table row gets a fresh profile, so no state
 * passes between rows.
 */
#include "app/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/accounts.hpp"
#include "auth/password.hpp"

namespace tessaline::app {
namespace {

using testing::account;

// A setup that can start sharing: SFTP on, one account with a hash.
Profile startable() {
    // The defaults leave FTP, FTPS and the API off, with SFTP on port 2222. Tests below rely on
    // that: switching SFTP off alone is enough to leave no protocol enabled.
    Profile p = DefaultProfile();
    p.Root = "/srv/share";
    p.Accounts = {account("alice", "$2a$10$abcdefghijklmnopqrstuuE0lVtTlnbSLuZ7uwXyxOvdaOJOq9bG6")};
    return p;
}

// An Error is true when it holds a failure, so an empty string here means success. That lets the
// tables use "" for rows that must pass.
std::string messageOf(const base::Error& err) { return err ? err.message() : ""; }

TEST(ProfileJSON, KeysInOrderAndOptionalKeysLeftOut) {
    Profile p = DefaultProfile();
    Account plain = account("bob", "secret-hash");
    Account typed = account("carol");
    typed.Password = "typed password";
    typed.Locked = true;
    p.Accounts = {plain, typed};
    p.Webhooks = {{.Name = "w", .Enabled = true, .Events = {"upload"}, .URL = "https://x.test/", .Secret = "s"}};

    // OrderedJson keeps keys in the order they were written, so walking it shows the order the
    // conversion produced. A sorted JSON type would hide a change of order.
    base::OrderedJson j = p;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ip", "root", "ftp", "ftps", "sftp", "ftpsCert", "ftpsKey",
                                              "sshHostKey", "accounts", "maxUploadMB", "bfMaxTries", "bfBlockMin",
                                              "ipWhitelist", "ipBlacklist", "passivePorts", "maxConns",
                                              "maxConnsPerIP", "api", "webhooks"}));
    // Bob has neither a typed password nor a lock, so the "password" and "locked" keys are missing
    // altogether. His hash shows only as hasPassword being true. Carol, next, has both keys.
    EXPECT_EQ(j["accounts"][0].dump(),
              R"({"user":"bob","hasPassword":true,"read":true,"write":false,"delete":false,"list":true,)"
              R"("home":"","admin":false,"access":[],"protocols":[]})");
    EXPECT_EQ(j["accounts"][1]["password"], "typed password");
    EXPECT_EQ(j["accounts"][1]["locked"], true);
    EXPECT_EQ(j["sftp"].dump(), R"({"enabled":true,"port":2222})");
    EXPECT_EQ(j["api"].dump(), R"({"enabled":false,"port":8080,"lan":false})");
    EXPECT_EQ(j["webhooks"][0].dump(),
              R"({"name":"w","enabled":true,"events":["upload"],"url":"https://x.test/","pathGlob":"",)"
              R"("localNetwork":false,"secret":"s"})");

    // The hash never travels in JSON; everything else comes back.
    Profile back = j.get<Profile>();
    // Only the hashes are cleared, so the comparison still requires Carol's typed password and
    // lock, and the webhook with its secret, to survive the round trip.
    Profile expected = p;
    expected.Accounts[0].hash.clear();
    expected.Accounts[1].hash.clear();
    EXPECT_EQ(back, expected);
}

// A null list reads the same as an empty one, both at the top level and inside an account, and an
// object such as "api" may carry only some of its keys.
TEST(ProfileJSON, NullAndAbsentListsReadAsEmpty) {
    auto j = base::OrderedJson::parse(
        R"({"root":"/r","accounts":[{"user":"a","access":null}],"ipWhitelist":null,"webhooks":null,"api":{"port":9}})");
    Profile p = j.get<Profile>();
    EXPECT_EQ(p.Root, "/r");
    ASSERT_EQ(p.Accounts.size(), 1u);
    EXPECT_TRUE(p.Accounts[0].Access.empty());
    EXPECT_TRUE(p.IPWhitelist.empty());
    EXPECT_TRUE(p.Webhooks.empty());
    EXPECT_EQ(p.API.Port, 9);
    // Leniency ends at null and missing keys: a value of the wrong type throws instead of falling
    // back to the default.
    EXPECT_THROW(base::OrderedJson::parse(R"({"maxConns":"many"})").get<Profile>(), nlohmann::json::type_error);
}

TEST(CheckNumbers, BoundsInOrder) {
    struct Case {
        std::function<void(Profile&)> change;
        std::string message;
    };
    // Zero is allowed for the upload and connection limits, while the two bf settings start at 1.
    // The upload rows sit on both sides of the upper bound: 16777216 passes and 16777217 fails.
    // The last row breaks two limits and expects bfMaxTries, so that check must run before
    // maxConnsPerIP.
    const Case cases[] = {
        {[](Profile&) {}, ""},
        {[](Profile& p) { p.MaxUploadMB = 16777216; }, ""},
        {[](Profile& p) { p.MaxUploadMB = 16777217; }, "setting maxUploadMB must be between 0 and 16777216"},
        {[](Profile& p) { p.MaxUploadMB = -1; }, "setting maxUploadMB must be between 0 and 16777216"},
        {[](Profile& p) { p.BFMaxTries = 0; }, "setting bfMaxTries must be between 1 and 1000000"},
        {[](Profile& p) { p.BFBlockMin = 1000001; }, "setting bfBlockMin must be between 1 and 1000000"},
        {[](Profile& p) { p.MaxConns = -1; }, "setting maxConns must be between 0 and 1000000"},
        {[](Profile& p) { p.MaxConnsPerIP = 1000001; }, "setting maxConnsPerIP must be between 0 and 1000000"},
        {[](Profile& p) { p.MaxConnsPerIP = -5; p.BFMaxTries = 0; }, "setting bfMaxTries must be between 1 and 1000000"},
    };
    for (const auto& c : cases) {
        Profile p = DefaultProfile();
        c.change(p);
        EXPECT_EQ(messageOf(p.checkNumbers()), c.message);
    }
}

TEST(Validate, ChecksBeforeSaving) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> change;
        std::string message;
    };
    // Saving accepts an unfinished profile: no root, no accounts, or an account without a password
    // all pass here, though Config refuses them. A port matters only while its protocol is
    // enabled, so a disabled FTP may keep port 0. Names are compared without regard to case, which
    // makes "ALICE" a duplicate of the "alice" from startable().
    const Case cases[] = {
        {"no root, no accounts", [](Profile& p) { p.Root.clear(); p.Accounts.clear(); }, ""},
        {"numbers first", [](Profile& p) { p.BFMaxTries = 0; p.PassivePorts = "junk"; },
         "setting bfMaxTries must be between 1 and 1000000"},
        {"disabled port 0", [](Profile& p) { p.FTP = {false, 0}; }, ""},
        {"enabled port 0", [](Profile& p) { p.FTPS = {true, 0}; }, "FTPS port must be between 1 and 65535"},
        {"enabled port too high", [](Profile& p) { p.SFTP = {true, 65536}; }, "SFTP port must be between 1 and 65535"},
        {"bad user name", [](Profile& p) { p.Accounts.push_back(account("bad/name")); },
         "invalid username \"bad/name\""},
        {"trimmed name", [](Profile& p) { p.Accounts.push_back(account("  bob  ")); }, ""},
        {"twice by case", [](Profile& p) { p.Accounts.push_back(account("ALICE")); },
         "account \"ALICE\" is listed twice"},
        // The user-name rule comes first, so a trailing dot is refused as a name.
        {"trailing dot", [](Profile& p) { p.Accounts.push_back(account("alice.")); },
         "invalid username \"alice.\""},
    };
    for (const auto& c : cases) {
        Profile p = startable();
        c.change(p);
        EXPECT_EQ(messageOf(p.validate()), c.message) << c.what;
    }
    // A well-formed range can be refused as well as junk text. Only the failure is checked, not
    // its wording.
    Profile badPassive = startable();
    badPassive.PassivePorts = "80-90";
    EXPECT_TRUE(badPassive.validate());
}

TEST(HashPasswords, TypedPasswordsAreHashedOthersKept) {
    Profile previous = startable();
    previous.Accounts = {account("Alice", "old-hash")};

    Profile p = startable();
    // This account has no hash and no typed password, so its hash must come from the previous
    // profile. The match ignores outer spaces and case: " alice " finds "Alice" and takes
    // "old-hash". The stored name becomes the trimmed new spelling, "alice", not the earlier one.
    Account kept = account(" alice ");
    Account fresh = account("bob");
    fresh.Password = "correct horse";
    p.Accounts = {kept, fresh};
    ASSERT_FALSE(p.hashPasswords(&previous));
    EXPECT_EQ(p.Accounts[0].User, "alice");
    EXPECT_EQ(p.Accounts[0].hash, "old-hash");
    EXPECT_TRUE(auth::IsPasswordHash(p.Accounts[1].hash));
    // A salted hash differs on every run, so the result is verified against the password instead
    // of being compared with a fixed string.
    EXPECT_TRUE(auth::VerifyPassword(p.Accounts[1].hash, "correct horse"));
    // After success no typed password remains in the profile, and HasPassword is set whether the
    // hash is new or carried over.
    for (const auto& a : p.Accounts) {
        EXPECT_TRUE(a.Password.empty());
        EXPECT_TRUE(a.HasPassword);
    }
}

TEST(HashPasswords, FailuresLeaveTheAccountsAlone) {
    Profile previous = startable();
    previous.Accounts = {account("alice", "old-hash"), account("nohash")};

    struct Case {
        Account changed;
        std::string message;
    };
    // Two ways to have no hash to carry over: "alice2" does not occur in the previous profile, and
    // "nohash" occurs there but with an empty hash.
    Account renamed = account("alice2");
    Account emptyHash = account("nohash");
    Account tooLong = account("alice");
    // One byte more than the 72 that bcrypt takes, so hashing itself fails even though "alice" has
    // an earlier hash.
    tooLong.Password = std::string(73, 'p');
    const Case cases[] = {
        {renamed, "account \"alice2\" needs a password"},
        {emptyHash, "account \"nohash\" needs a password"},
        {tooLong, ""},  // the hashing routine's own message
    };
    for (const auto& c : cases) {
        Profile p = startable();
        // The first account is valid and the failing one comes second. The profile must still
        // equal its copy afterwards, so hashPasswords may not leave the first account's new hash,
        // or its cleared password, behind when a later account fails.
        Account typed = account("first");
        typed.Password = "a new password";
        p.Accounts = {typed, c.changed};
        const Profile before = p;
        const base::Error err = p.hashPasswords(&previous);
        ASSERT_TRUE(err) << c.changed.User;
        if (!c.message.empty()) {
            EXPECT_EQ(err.message(), c.message);
        }
        EXPECT_EQ(p, before);
    }
    // With no previous profile there is nothing to carry over, so an account without a typed
    // password is refused.
    Profile none = startable();
    none.Accounts = {account("alice")};
    EXPECT_EQ(messageOf(none.hashPasswords(nullptr)), "account \"alice\" needs a password");
}

TEST(ProfileConfig, RefusalsInOrder) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> change;
        std::string message;
    };
    // Several rows break more than one rule to fix the order: a missing root is reported before
    // missing accounts, a missing protocol before missing accounts, and missing accounts before a
    // bad number. In the "twice" row the message quotes the name as typed, trailing space
    // included, although the comparison trims it. Rows that use Accounts[1] have just added that
    // account after alice.
    const Case cases[] = {
        {"no root", [](Profile& p) { p.Root = "  "; p.Accounts.clear(); }, "choose a root folder"},
        {"no protocol", [](Profile& p) { p.SFTP.Enabled = false; p.Accounts.clear(); },
         "enable at least one of FTP, FTPS or SFTP"},
        {"no accounts", [](Profile& p) { p.Accounts.clear(); p.BFMaxTries = 0; }, "add at least one account"},
        {"numbers", [](Profile& p) { p.MaxConns = -1; }, "setting maxConns must be between 0 and 1000000"},
        {"passive ports", [](Profile& p) { p.PassivePorts = "x"; p.Accounts.push_back(account("alice")); }, "*"},
        {"twice", [](Profile& p) { p.Accounts.push_back(account("Alice ", "h")); }, "account \"Alice \" is listed twice"},
        {"no hash", [](Profile& p) { p.Accounts.push_back(account("bob")); }, "account \"bob\" needs a password"},
        {"home outside root", [](Profile& p) { p.Accounts.push_back(account("bob", "h")); p.Accounts[1].Home = "../x"; },
         "account \"bob\": *"},
        {"unknown protocol", [](Profile& p) { p.Accounts[0].Protocols = {"gopher"}; }, "account \"alice\": *"},
        {"enabled port", [](Profile& p) { p.FTP = {true, 0}; }, "FTP port must be between 1 and 65535"},
        {"access right", [](Profile& p) { p.Accounts[0].Access = {"Webhooks"}; },
         "account \"alice\": unknown access right \"Webhooks\""},
    };
    for (const auto& c : cases) {
        Profile p = startable();
        c.change(p);
        auto cfg = p.Config();
        ASSERT_FALSE(cfg) << c.what;
        const std::string& msg = cfg.error().message();
        // A trailing '*' means only the text before it must match, for messages whose ending comes
        // from another check. A lone "*" leaves an empty prefix, which matches any text, so that
        // row only requires a refusal.
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 1))) << c.what << ": " << msg;
        } else {
            EXPECT_EQ(msg, c.message) << c.what;
        }
    }
}

TEST(ProfileConfig, FillsTheServerConfiguration) {
    Profile p = startable();
    p.IP = "  ";
    p.Root = "/srv/share/";
    // A disabled protocol is passed to the server as port 0, which is how the configuration says
    // it is off.
    p.FTP = {false, 0};
    p.FTPS = {true, 2990};
    p.MaxUploadMB = 7;
    p.BFMaxTries = 3;
    p.BFBlockMin = 4;
    // Entries are trimmed and blank ones dropped, leaving one address range.
    p.IPWhitelist = {" 10.0.0.0/8 ", "", "  "};
    p.PassivePorts = " 50000-50010 ";
    p.MaxConns = 9;
    p.MaxConnsPerIP = 2;
    p.SSHHostKey = "/keys/host";
    Account bob = account("bob", "h2");
    // "." means the root itself. An empty home, as alice has, becomes a folder named after the
    // user under the root.
    bob.Home = ".";
    bob.Write = true;
    bob.Locked = true;
    bob.Protocols = {" SFTP ", "ftp"};
    bob.Access = {"API", " dashboard", "dashboard", "triggers"};
    p.Accounts.push_back(bob);

    auto cfg = p.Config();
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The result wraps a pointer, so the first star reaches the pointer and the second the
    // configuration. Both depend on the assertion above having passed.
    const config::Config& c = **cfg;
    EXPECT_EQ(c.IP, "0.0.0.0");
    EXPECT_EQ(c.Root, "/srv/share");
    EXPECT_EQ(c.PortFTP, 0);
    EXPECT_EQ(c.PortFTPS, 2990);
    EXPECT_EQ(c.PortSFTP, 2222);
    // Neither the log settings nor TriggerMaxDepth are set on this profile; Config supplies them.
    EXPECT_TRUE(c.LogEnabled);
    EXPECT_EQ(c.LogMaxSizeKB, 10240);
    EXPECT_EQ(c.MaxMB, 7);
    EXPECT_EQ(c.BFMaxTries, 3);
    EXPECT_EQ(c.BFBlockMin, 4);
    EXPECT_EQ(c.IPWhitelist, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(c.FTPPassive, "50000-50010");
    EXPECT_EQ(c.MaxConns, 9);
    EXPECT_EQ(c.MaxConnsPerIP, 2);
    EXPECT_EQ(c.TriggerMaxDepth, 1);
    EXPECT_EQ(c.APIListen, "127.0.0.1");
    // The default profile keeps 8080 as its API port, but the API is off, so the server gets 0.
    EXPECT_EQ(c.APIPort, 0);
    EXPECT_EQ(c.SSHHostKey, "/keys/host");
    ASSERT_EQ(c.Accounts.size(), 2u);
    EXPECT_EQ(c.Accounts[0].Home, "/srv/share/alice");
    EXPECT_EQ(c.Accounts[0].Pass, p.Accounts[0].hash);
    const auth::Account& server = c.Accounts[1];
    EXPECT_EQ(server.Home, "/srv/share");
    EXPECT_EQ(server.Pass, "h2");
    // Read and List come from the account's defaults; only Write was set above.
    EXPECT_EQ(server.Perm, (auth::PermSet{.Read = true, .Write = true, .List = true}));
    EXPECT_TRUE(server.Locked);
    // Protocols are trimmed, lowercased and put in a fixed order, not the order they were typed
    // in.
    EXPECT_EQ(server.Protocols, (std::vector<std::string>{"ftp", "sftp"}));
    // Webhooks is granted although no right of that name was listed, or would even be accepted; it
    // comes with the rights that were.
    EXPECT_EQ(server.ResourcePerm,
              (auth::ResourcePerms{.Dashboard = true, .API = true, .Triggers = true, .Webhooks = true}));
}

TEST(ProfileConfig, RelativeRootBecomesAbsolute) {
    Profile p = startable();
    p.Root = "share";
    auto cfg = p.Config();
    ASSERT_TRUE(cfg);
    // A relative root is resolved against the process's working directory, so the expected path is
    // worked out at run time.
    EXPECT_EQ((*cfg)->Root, (std::filesystem::current_path() / "share").string());
}

TEST(NormalizeAccess, CanonicalOrderEachOnce) {
    // Rights are trimmed, lowercased and reduced to one of each, then returned in a fixed order:
    // "API" typed first still ends up after "dashboard".
    auto rights = normalizeAccess({"API", " dashboard", "dashboard"});
    ASSERT_TRUE(rights);
    EXPECT_EQ(*rights, (std::vector<std::string>{"dashboard", "api"}));
    auto all = normalizeAccess({"api", "config", "accounts", "TRIGGERS", "activity_log", "sessions", "dashboard"});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"dashboard", "sessions", "activity_log", "triggers", "accounts",
                                              "config", "api"}));
    // One unknown right refuses the whole list, and the message quotes it as typed, with its
    // leading space and capital letter.
    auto bad = normalizeAccess({"dashboard", " Webhooks"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown access right \" Webhooks\"");
}

TEST(ApplyManagement, AdminAPIPort) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> change;
        std::string message;
        int64_t port;
        const char* listen;
    };
    // The API initializers give enabled, port and LAN access in that order. When the API is off,
    // the port becomes 0 and the address stays on loopback even with LAN access set. A port clash
    // counts only against enabled protocols, so a disabled FTP on 2121 does not block the API
    // there.
    const Case cases[] = {
        {"off", [](Profile& p) { p.API = {false, 0, true}; }, "", 0, "127.0.0.1"},
        {"this computer", [](Profile& p) { p.API = {true, 8080, false}; }, "", 8080, "127.0.0.1"},
        {"network", [](Profile& p) { p.API = {true, 8080, true}; }, "", 8080, "0.0.0.0"},
        {"port 0", [](Profile& p) { p.API = {true, 0, false}; }, "API port must be between 1 and 65535", 0, ""},
        {"clash", [](Profile& p) { p.FTP = {true, 2121}; p.API = {true, 2121, false}; },
         "API port 2121 is already used by a file server", 0, ""},
        {"disabled protocol on the port", [](Profile& p) { p.FTP = {false, 2121}; p.API = {true, 2121, false}; }, "",
         2121, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Profile p = startable();
        c.change(p);
        auto cfg = p.Config();
        if (!c.message.empty()) {
            ASSERT_FALSE(cfg) << c.what;
            EXPECT_EQ(cfg.error().message(), c.message) << c.what;
            // A refused profile has no configuration to read, so the port and listen columns of
            // such rows go unused.
            continue;
        }
        ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().message();
        EXPECT_EQ((*cfg)->APIPort, c.port) << c.what;
        EXPECT_EQ((*cfg)->APIListen, c.listen) << c.what;
    }
}

TEST(ApplyManagement, WebhooksBecomeTriggers) {
    Profile p = startable();
    p.Webhooks = {{.Name = " new hook ", .Enabled = true, .Events = {" Upload", "upload", "LOGIN"},
                   .URL = " https://example.com/h ", .PathGlob = " *.pdf ", .Secret = " k "},
                  {.Name = "off", .Events = {"delete"}, .URL = "http://192.168.1.5/", .LocalNetwork = true}};
    auto cfg = p.Config();
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_EQ((*cfg)->Triggers.size(), 2u);
    const config::TriggerConfig& t = (*cfg)->Triggers[0];
    // Outer spaces are trimmed and the inner one becomes a hyphen, so " new hook " turns into
    // "new-hook".
    EXPECT_EQ(t.Name, "new-hook");
    EXPECT_TRUE(t.Enabled);
    // " Upload" and "upload" are the same event after trimming and lowercasing, so only one is
    // kept.
    EXPECT_EQ(t.Events, (std::vector<std::string>{"upload", "login"}));
    ASSERT_TRUE(t.Conditions);
    EXPECT_EQ(*t.Conditions, config::TriggerConditions{.PathGlob = "*.pdf"});
    // The method, timeout and retry count have no source in the webhook above; Config adds them.
    // The URL and secret arrive trimmed.
    EXPECT_EQ(t.Action, (config::TriggerAction{.Type = "webhook", .URL = "https://example.com/h", .Method = "POST",
                                                .Secret = "k", .Timeout = 10, .Retry = 1}));
    EXPECT_FALSE(t.LocalNetwork);
    // Without a path pattern the trigger has no conditions at all, rather than an empty set of
    // them.
    EXPECT_FALSE((*cfg)->Triggers[1].Conditions);
    EXPECT_TRUE((*cfg)->Triggers[1].LocalNetwork);

    // Duplicates are found on the converted name and without regard to case, so "New-Hook"
    // collides with " new hook ".
    p.Webhooks.push_back({.Name = "New-Hook", .Events = {"upload"}, .URL = "https://example.com/"});
    // The error is read only if Config failed. An unexpected success becomes an empty message,
    // which shows up as an ordinary mismatch.
    EXPECT_EQ(messageOf(p.Config() ? base::Error() : p.Config().error()), "webhook \"New-Hook\" is listed twice");
}

}  // namespace
}  // namespace tessaline::app
