#include <gtest/gtest.h>

#include <string>

#include "app/profile.hpp"
#include "base/log.hpp"
#include "platform/host.hpp"

namespace tessaline::app {
namespace {

std::string messageOf(const base::Error& err) { return err ? err.message() : ""; }

TEST(WebhookNormalize, CleansFieldsAndChecksTheTrigger) {
    struct Case {
        Webhook hook;
        std::string message;
    };
    const Case cases[] = {
        {{.Name = "a b  c", .Events = {"upload"}, .URL = "https://x.example/"}, ""},
        {{.Name = "w", .Events = {"upload", "chmod"}, .URL = "https://x.example/"},
         "webhook \"w\": unknown event \"chmod\""},
        {{.Name = "w", .Events = {}, .URL = "https://x.example/"},
         "webhook \"w\": trigger must list at least one event"},
        {{.Name = "w", .Events = {"upload"}, .URL = "http://x.example/"},
         "webhook \"w\": only HTTPS URLs are allowed for webhooks"},
        {{.Name = "w", .Events = {"upload"}, .URL = "http://x.example/", .LocalNetwork = true}, ""},
        {{.Name = "w", .Events = {"upload"}, .URL = "https://x.example/", .PathGlob = "[x"},
         "webhook \"w\": invalid path-glob: syntax error in pattern"},
        {{.Name = "bad/name", .Events = {"upload"}, .URL = "https://x.example/"},
         "webhook \"bad/name\": invalid trigger name \"bad/name\": use 1-64 chars of letters, digits, '.', '_', '-'"},
    };
    for (const auto& c : cases) {
        Webhook hook = c.hook;
        EXPECT_EQ(messageOf(hook.normalize()), c.message) << c.hook.Name;
    }
    Webhook hook{.Name = " a b  c ", .Events = {" MKDIR", "mkdir", "Rename "}, .URL = " https://x.example/ ",
                 .PathGlob = "  ", .Secret = " s "};
    ASSERT_FALSE(hook.normalize());
    EXPECT_EQ(hook.Name, "a-b--c");
    EXPECT_EQ(hook.Events, (std::vector<std::string>{"mkdir", "rename"}));
    EXPECT_EQ(hook.URL, "https://x.example/");
    EXPECT_EQ(hook.PathGlob, "");
    EXPECT_EQ(hook.Secret, "s");
    EXPECT_FALSE(hook.trigger().Conditions);
}

TEST(WebhookNormalize, ListReturnsCopiesAndRefusesRepeatedNames) {
    const std::vector<Webhook> hooks = {{.Name = "new hook", .Events = {"upload"}, .URL = "https://x.example/"},
                                        {.Name = "other", .Events = {"login"}, .URL = "https://y.example/"}};
    auto normalized = normalizeWebhooks(hooks);
    ASSERT_TRUE(normalized);
    EXPECT_EQ(webhookNames(*normalized), "new-hook,other");
    EXPECT_EQ(hooks[0].Name, "new hook");

    std::vector<Webhook> twice = hooks;
    twice.push_back({.Name = "New-Hook", .Events = {"upload"}, .URL = "https://z.example/"});
    auto refused = normalizeWebhooks(twice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "webhook \"New-Hook\" is listed twice");
}

TEST(OwnPorts, EnabledProtocolsThenAPI) {
    Profile p = DefaultProfile();
    p.FTP = {true, 2121};
    p.FTPS = {false, 2990};
    p.API = {true, 8080, false};
    EXPECT_EQ(p.ownPorts(), (std::vector<ownPort>{{"FTP", 2121}, {"SFTP", 2222}, {"API", 8080}}));
}

TEST(CheckWebhookTargets, RefusesOwnPortsOnThisComputer) {
    struct Case {
        const char* what;
        Protocol ftp;
        APISettings api;
        const char* url;
        std::string message;
    };
    const std::string prefix = "webhook \"w\" points to Tessaline's own ";
    const std::string suffix = " on this computer; send it to another program, on another port";
    const Case cases[] = {
        {"http default port, API on 80", {false, 21}, {true, 80, false}, "http://localhost/hook",
         prefix + "API port 80" + suffix},
        {"http default port, FTP on 80", {true, 80}, {}, "HTTP://LOCALHOST./hook", prefix + "FTP port 80" + suffix},
        {"http default port, nothing on 80", {false, 80}, {}, "http://localhost/hook", ""},
        {"https to the SFTP port", {}, {}, "https://127.0.0.1:2222/", prefix + "SFTP port 2222" + suffix},
        {"https default port 443", {true, 443}, {}, "https://app.localhost/", prefix + "FTP port 443" + suffix},
        {"another computer", {true, 2121}, {}, "https://203.0.113.10:2121/", ""},
        {"unresolvable name", {true, 2121}, {}, "https://no-such-host.invalid:2121/", ""},
        {"unparsable URL is left to the trigger check", {true, 2121}, {}, "https://local host:2121/", ""},
    };
    for (const auto& c : cases) {
        Profile p = DefaultProfile();
        p.FTP = c.ftp;
        p.API = c.api;
        const std::vector<Webhook> hooks = {{.Name = "w", .Events = {"upload"}, .URL = c.url}};
        EXPECT_EQ(messageOf(p.checkWebhookTargets(hooks)), c.message) << c.what;
    }
    // A disabled protocol's port is not one of ours.
    Profile p = DefaultProfile();
    p.SFTP.Enabled = false;
    p.FTP = {true, 2121};
    EXPECT_FALSE(p.checkWebhookTargets({{.Name = "w", .URL = "https://127.0.0.1:2222/"}}));
}

TEST(OwnAddresses, LoopbackListenAddressAndInterfaces) {
    Profile p = DefaultProfile();
    for (const char* address : {"127.0.0.1", "127.8.9.1", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"})
        EXPECT_TRUE(p.isOwnAddress(address)) << address;
    for (const char* address : {"203.0.113.77", "not an address", ""}) EXPECT_FALSE(p.isOwnAddress(address)) << address;

    p.IP = "203.0.113.77";
    EXPECT_TRUE(p.isOwnAddress("203.0.113.77"));
    for (const auto& address : platform::InterfaceAddresses()) EXPECT_TRUE(p.isOwnAddress(address)) << address;

    EXPECT_TRUE(p.isThisComputer("LocalHost."));
    EXPECT_TRUE(p.isThisComputer("files.localhost"));
    EXPECT_TRUE(p.isThisComputer("203.0.113.77"));
    EXPECT_FALSE(p.isThisComputer("203.0.113.78"));
    EXPECT_FALSE(p.isThisComputer("no-such-host.invalid"));
    const std::string name = platform::HostName();
    if (!name.empty()) {
        EXPECT_TRUE(p.isThisComputer(name));
    }
}

TEST(SelfTargetGuard, OwnPortOnOwnAddressOnly) {
    Profile p = DefaultProfile();
    p.API = {true, 8080, false};
    const SelfTargetGuard guard = p.selfTargetGuard();
    p.SFTP.Port = 4000;  // the guard works on the setup as it was
    EXPECT_TRUE(guard("127.0.0.1", 2222));
    EXPECT_TRUE(guard("::1", 8080));
    EXPECT_FALSE(guard("127.0.0.1", 4000));
    EXPECT_FALSE(guard("127.0.0.1", 2121));  // FTP is off
    EXPECT_FALSE(guard("203.0.113.9", 2222));
}

TEST(ReachableBy, EnabledProtocolsTheAccountMayUse) {
    Profile p = DefaultProfile();
    p.FTP = {true, 2121};
    p.SFTP.Enabled = false;
    Account any{.User = "any"};
    Account sftpOnly{.User = "sftp-only", .Protocols = {" SFTP "}};
    Account both{.User = "both", .Protocols = {"Ftp", "sftp"}};
    EXPECT_EQ(p.reachableBy(any), std::vector<std::string>{"ftp"});
    EXPECT_TRUE(p.reachableBy(sftpOnly).empty());
    EXPECT_EQ(p.reachableBy(both), std::vector<std::string>{"ftp"});

    p.Accounts = {any, sftpOnly, both};
    base::CapturedLog log;
    warnUnreachableAccounts(p);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[WARN] \"sftp-only\" may only use SFTP, which is not on; they cannot sign in"});
}

TEST(WarnLocalWebhooks, NamesTheHostAndPlainHTTP) {
    const std::vector<Webhook> hooks = {
        {.Name = "lan", .Enabled = true, .URL = "http://192.168.1.5:8080/in", .LocalNetwork = true},
        {.Name = "tls", .Enabled = true, .URL = "https://nas.lan/in", .LocalNetwork = true},
        {.Name = "off", .Enabled = false, .URL = "http://10.0.0.1/", .LocalNetwork = true},
        {.Name = "public", .Enabled = true, .URL = "https://example.com/"},
        {.Name = "odd", .Enabled = true, .URL = "http://", .LocalNetwork = true},
    };
    base::CapturedLog log;
    warnLocalWebhooks(hooks);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "[WARN] Webhook \"lan\" may send file events to the local network: 192.168.1.5:8080, "
                  "unencrypted (http://)",
                  "[WARN] Webhook \"tls\" may send file events to the local network: nas.lan",
                  "[WARN] Webhook \"odd\" may send file events to the local network: , unencrypted (http://)",
              }));
}

TEST(AccountChanges, AddedChangedRemoved) {
    Profile before;
    before.Root = "/old";
    before.Accounts = {{.User = "Alice", .Read = true, .hash = "h1"},
                       {.User = "bob", .hash = "h2"},
                       {.User = "carol", .Access = {"api"}, .hash = "h3"}};
    Profile after = before;
    after.Root = "/new";
    after.Accounts = {{.User = "alice", .Read = true, .hash = "h1"},         // same, other case
                      {.User = "Bob", .hash = "h2-rehashed"},               // new salt counts
                      {.User = "carol", .Access = {"api", "config"}, .hash = "h3"},
                      {.User = "dave", .hash = "h4"}};
    EXPECT_EQ(accountChanges(before, after), "root=/new accounts=4 added=dave changed=Bob,carol");
    after.Accounts.resize(1);
    EXPECT_EQ(accountChanges(before, after), "root=/new accounts=1 removed=bob,carol");
    EXPECT_EQ(accountChanges(before, before), "root=/old accounts=3");
}

TEST(SharingDetail, RootAccountsAndListeningLines) {
    Profile p;
    p.Root = "/srv/share";
    p.Accounts = {{.User = "a"}, {.User = "b"}};
    EXPECT_EQ(sharingDetail(p, {"FTP 192.168.1.2:2121 (+1)", "SFTP 192.168.1.2:2222 (+1)"}),
              "root=/srv/share accounts=2 listening=FTP 192.168.1.2:2121 (+1), SFTP 192.168.1.2:2222 (+1)");
}

}  // namespace
}  // namespace tessaline::app
