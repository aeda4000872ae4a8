#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace tessaline::config {
namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "tessaline-config-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool empty() const { return fs::is_empty(path_); }

private:
    fs::path path_;
};

std::string readText(const std::string& path) {
    auto text = base::readFile(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

std::vector<std::string> keysInOrder(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

auth::Account account(const std::string& user, const std::string& home) {
    auth::Account a;
    a.User = user;
    a.Pass = "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
    a.Home = home;
    return a;
}

// Every optional key of the file set, plus values that must never leave
// through the public view.
void fillEverything(Config& c, const std::string& root) {
    c.IP = "0.0.0.0";
    c.PortFTP = 2121;
    c.PortFTPS = 2990;
    c.PortSFTP = 2222;
    c.Root = root;
    c.Accounts = {account("alice", root + "/alice"), account("bob", "/srv/elsewhere/bob")};
    c.Accounts[1].Perm = {.Read = true, .List = true};
    c.Accounts[1].Groups = {"staff", "ops"};
    c.Accounts[1].Protocols = {"sftp", "ftps"};
    c.Accounts[1].ResourcePerm = {.Dashboard = true, .Sessions = true};
    c.FileConfigPath = "/etc/tessaline/export.json";
    c.FileConfigType = "binary";
    c.FileConfigPass = "file-password";
    c.APIListen = "127.0.0.1";
    c.APIPort = 8080;
    c.APITLS = true;
    c.APITLSCert = "/keys/api-cert.pem";
    c.APITLSKey = "/keys/api-key.pem";
    c.APIInsecureHTTP = true;
    c.FTPSCert = "/keys/ftps-cert.pem";
    c.FTPSKey = "/keys/ftps-key.pem";
    c.SSHHostKey = "/keys/ssh-host-key";
    c.FTPPassive = "50000-50100";
    c.MaxConns = 100;
    c.MaxConnsPerIP = 5;
    c.MaxMB = 512;
    c.LogEnabled = true;
    c.LogMaxSizeKB = 10240;
    c.LogAutoSaveFTP = "/logs/ftp.log";
    c.LogAutoSaveFTPS = "/logs/ftps.log";
    c.LogAutoSaveSFTP = "/logs/sftp.log";
    c.IPWhitelist = {"10.0.0.0/8", "192.168.1.5"};
    c.IPBlacklist = {"203.0.113.7"};
    c.AdminUsers = {"alice", "root"};
    c.AdminGroups = {"admins"};
    c.BFMaxTries = 5;
    c.BFBlockMin = 15;
    TriggerConfig hook;
    hook.Name = "hook-name";
    hook.Enabled = true;
    hook.Events = {"upload"};
    hook.Action = {.Type = "webhook", .URL = "https://hooks.example/in", .Secret = "hook-secret"};
    hook.LocalNetwork = true;
    c.Triggers = {hook};
    c.APIPublic = true;
    c.AllowedTriggerCommands = {"/usr/bin/convert", "/usr/local/bin/scan"};
    c.EnableScriptTriggers = true;
    c.TriggerMaxDepth = 1;
}

TEST(ConfigFile, MinimalConfigurationHasOnlyTheAlwaysKeysInByteOrder) {
    TempDir dir;
    Config c;
    c.Root = dir.path().string();
    c.Accounts = {account("alice", c.Root + "/alice")};
    c.Accounts[0].Perm = {.Read = true, .Write = true};
    const std::string path = dir.file("config.json");
    ASSERT_EQ(c.SaveToFile(path).message(), "");

    const std::string text = readText(path);
    const auto file = OrderedJson::parse(text);
    EXPECT_EQ(keysInOrder(file),
              (std::vector<std::string>{
                  "accounts", "admin-groups", "admin-users", "api-insecure-http", "api-listen", "api-port",
                  "api-public", "api-tls", "bf-block-min", "bf-max-tries", "enable-script-triggers",
                  "ftp-passive-ports", "ip", "ip-blacklist", "ip-whitelist", "log", "log-auto-save-ftp",
                  "log-auto-save-ftps", "log-auto-save-sftp", "log-max-size-kb", "max-conns", "max-conns-per-ip",
                  "max-mb", "portftp", "portftps", "portsftp", "root", "trigger-max-depth"}));
    ASSERT_EQ(file["accounts"].size(), 1u);
    const auto& alice = file["accounts"][0];
    EXPECT_EQ(keysInOrder(alice),
              (std::vector<std::string>{"admin", "groups", "home", "locked", "pass", "perm", "user"}));
    EXPECT_TRUE(alice["groups"].is_null());
    EXPECT_EQ(alice["home"], "alice");
    EXPECT_EQ(alice["perm"], "read,write");
    EXPECT_EQ(alice["pass"], c.Accounts[0].Pass);
    EXPECT_EQ(file["ip-whitelist"], "");

    // Two-space indentation and no final line break.
    EXPECT_TRUE(text.starts_with("{\n  \"accounts\": [\n    {\n      \"admin\": false,\n")) << text;
    EXPECT_TRUE(text.ends_with("\n}")) << text;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFile, FullConfigurationWritesOptionalKeysAndJoinedLists) {
    TempDir dir;
    Config c;
    fillEverything(c, dir.path().string());
    const std::string path = dir.file("config.json");
    ASSERT_EQ(c.SaveToFile(path).message(), "");

    const auto file = OrderedJson::parse(readText(path));
    const auto keys = keysInOrder(file);
    EXPECT_EQ(keys.size(), 35u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (const char* optional :
         {"allowed-trigger-commands", "api-tls-cert", "api-tls-key", "ftps-cert", "ftps-key", "ssh-host-key", "triggers"})
        EXPECT_TRUE(file.contains(optional)) << optional;
    for (const char* never : {"file-config-path", "file-config-type", "file-config-pass"})
        EXPECT_FALSE(file.contains(never)) << never;

    EXPECT_EQ(file["ip-whitelist"], "10.0.0.0/8,192.168.1.5");
    EXPECT_EQ(file["admin-users"], "alice,root");
    EXPECT_EQ(file["allowed-trigger-commands"], "/usr/bin/convert,/usr/local/bin/scan");
    EXPECT_EQ(file["api-port"], 8080);
    EXPECT_EQ(file["log"], true);

    // Trigger definitions keep their own field order inside the sorted file.
    ASSERT_EQ(file["triggers"].size(), 1u);
    EXPECT_EQ(keysInOrder(file["triggers"][0]), (std::vector<std::string>{"name", "enabled", "events", "action"}));
    EXPECT_EQ(file["triggers"][0]["action"]["secret"], "hook-secret");

    const auto& bob = file["accounts"][1];
    EXPECT_EQ(keysInOrder(bob), (std::vector<std::string>{"admin", "groups", "home", "locked", "pass", "perm",
                                                          "protocols", "resource_perms", "user"}));
    EXPECT_EQ(bob["perm"], "read,list");
    EXPECT_EQ(bob["groups"], OrderedJson({"staff", "ops"}));
    EXPECT_EQ(bob["protocols"], OrderedJson({"sftp", "ftps"}));
    EXPECT_EQ(bob["resource_perms"], auth::ResourcePermsToString(c.Accounts[1].ResourcePerm));
    EXPECT_EQ(bob["home"], "/srv/elsewhere/bob");
}

TEST(ConfigFile, NoAccountsIsNullAndNoRightsIsEmptyText) {
    TempDir dir;
    Config c;
    ASSERT_EQ(c.SaveToFile(dir.file("empty.json")).message(), "");
    EXPECT_TRUE(OrderedJson::parse(readText(dir.file("empty.json")))["accounts"].is_null());

    c.Accounts = {account("guest", "/somewhere")};
    ASSERT_EQ(c.SaveToFile(dir.file("guest.json")).message(), "");
    EXPECT_EQ(OrderedJson::parse(readText(dir.file("guest.json")))["accounts"][0]["perm"], "");
}

TEST(ConfigFile, EscapesHTMLCharactersInStrings) {
    TempDir dir;
    Config c;
    c.Root = "/srv/<share>&co";
    c.Accounts = {account("<b>", "/x")};
    ASSERT_EQ(c.SaveToFile(dir.file("config.json")).message(), "");

    const std::string text = readText(dir.file("config.json"));
    EXPECT_NE(text.find(R"("root": "/srv/\u003cshare\u003e\u0026co")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("user": "\u003cb\u003e")"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
}

TEST(ConfigFile, HomesInsideTheRootAreWrittenRelative) {
    TempDir dir;
    const fs::path root = dir.path() / "share";
    fs::create_directories(root / "alice");
    fs::create_directory_symlink(root, dir.path() / "link");
    fs::create_directory(dir.path() / "share-other");

    Config c;
    c.Root = root.string();
    const std::string r = c.Root;
    const std::pair<std::string, std::string> cases[] = {
        {r + "/alice", "alice"},
        {r + "/alice/docs/2024", "alice/docs/2024"},
        {r, "."},
        {r + "/", "."},
        {r + "/alice/..", "."},
        {r + "\\alice", "alice"},
        {(dir.path() / "link" / "alice").string(), "alice"},
        {r + "/../share-other", r + "/../share-other"},
        {r + "-other", r + "-other"},
        {"/srv/elsewhere/bob", "/srv/elsewhere/bob"},
        {"alice", "alice"},
        {"", ""},
    };
    for (const auto& [home, want] : cases) EXPECT_EQ(c.homeForFile(home), want) << home;

    c.Root.clear();
    EXPECT_EQ(c.homeForFile(r + "/alice"), r + "/alice");
}

TEST(ConfigFile, SealedFileIsThePlainJSONEncrypted) {
    TempDir dir;
    Config c;
    fillEverything(c, dir.path().string());
    ASSERT_EQ(c.SaveToFile(dir.file("plain.json")).message(), "");
    ASSERT_EQ(c.SaveEncryptedFile(dir.file("sealed-1.bin"), "correct horse").message(), "");
    ASSERT_EQ(c.SaveEncryptedFile(dir.file("sealed-2.bin"), "correct horse").message(), "");

    const std::string plain = readText(dir.file("plain.json"));
    const std::string sealed = readText(dir.file("sealed-1.bin"));
    ASSERT_EQ(sealed.size(), plain.size() + 44);
    EXPECT_NE(sealed, readText(dir.file("sealed-2.bin")));

    const auto key = base::scrypt("correct horse", sealed.substr(0, 16), 32768, 8, 1, 32);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    const auto opened = base::aesGcmOpen(*key, sealed.substr(16, 12), sealed.substr(28));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, plain);

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("sealed-1.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigPersist, FailsWithoutPathOrPasswordAndWritesNothing) {
    TempDir dir;
    Config c;
    c.FileConfigType = "binary";
    c.FileConfigPass = "secret";
    EXPECT_EQ(c.Persist().message(), "no file-config path configured");

    c.FileConfigPath = dir.file("config.bin");
    c.FileConfigType = "BINARY";
    c.FileConfigPass.clear();
    EXPECT_EQ(c.Persist().message(), "password required for encrypted config");
    EXPECT_EQ(c.SaveEncryptedFile(dir.file("direct.bin"), "").message(), "password required for encrypted config");
    EXPECT_TRUE(dir.empty());
}

TEST(ConfigPersist, TypeSelectsTheForm) {
    TempDir dir;
    Config c;
    c.Root = "/srv/share";
    ASSERT_EQ(c.SaveToFile(dir.file("reference.json")).message(), "");
    const std::string plain = readText(dir.file("reference.json"));

    c.FileConfigPath = dir.file("config.out");
    c.FileConfigType = "Binary";
    c.FileConfigPass = "pw";
    ASSERT_EQ(c.Persist().message(), "");
    EXPECT_EQ(readText(c.FileConfigPath).size(), plain.size() + 44);

    c.FileConfigType = "json";
    ASSERT_EQ(c.Persist().message(), "");
    EXPECT_EQ(readText(c.FileConfigPath), plain);

    // Only the two written files: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ConfigPersist, UnwritableFolderIsReported) {
    Config c;
    c.FileConfigPath = "/nonexistent-tessaline-folder/config.json";
    EXPECT_NE(c.Persist().message(), "");
}

TEST(ConfigPublicView, HasTheDisplayKeysAndNoSecrets) {
    Config c;
    fillEverything(c, "/srv/share");
    c.IPBlacklist.clear();
    const base::Json view = c.PublicView();

    EXPECT_EQ(view.size(), 27u);
    EXPECT_EQ(view["api-port"], 8080);
    EXPECT_EQ(view["apiport"], 8080);
    EXPECT_EQ(view["api-listen"], "127.0.0.1");
    EXPECT_EQ(view["apilisten"], "127.0.0.1");
    EXPECT_EQ(view["ip-whitelist"], base::Json({"10.0.0.0/8", "192.168.1.5"}));
    EXPECT_EQ(view["ip-blacklist"], base::Json::array());
    EXPECT_EQ(view["max-conns-per-ip"], 5);
    EXPECT_EQ(view["trigger-max-depth"], 1);

    const std::string text = view.dump();
    for (const std::string& hidden :
         {c.Accounts[0].Pass, std::string("hook-name"), std::string("hook-secret"), std::string("/keys/"),
          std::string("file-password"), std::string("/etc/tessaline"), std::string("/usr/bin/convert")})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    for (const char* key : {"accounts", "triggers", "api-tls", "api-insecure-http", "allowed-trigger-commands"})
        EXPECT_FALSE(view.contains(key)) << key;
}

TEST(ConfigSnapshot, CopiesEveryFieldIndependently) {
    Config original;
    fillEverything(original, "/srv/share");
    const auto copy = original.Snapshot();

    EXPECT_EQ(copy->buildOutputMap(), original.buildOutputMap());
    EXPECT_EQ(copy->FileConfigPath, original.FileConfigPath);
    EXPECT_EQ(copy->FileConfigType, original.FileConfigType);
    EXPECT_EQ(copy->FileConfigPass, original.FileConfigPass);
    EXPECT_EQ(copy->Triggers, original.Triggers);  // LocalNetwork included

    const auto before = original.buildOutputMap();
    copy->Accounts[0].User = "mallory";
    copy->Accounts[1].Groups.push_back("wheel");
    copy->Accounts.pop_back();
    copy->IPWhitelist.push_back("0.0.0.0/0");
    copy->Triggers[0].Action.URL = "http://169.254.169.254/";
    copy->AllowedTriggerCommands.clear();
    EXPECT_EQ(original.buildOutputMap(), before);

    original.AdminUsers.push_back("eve");
    EXPECT_EQ(copy->AdminUsers, (std::vector<std::string>{"alice", "root"}));
}

}  // namespace
}  // namespace tessaline::config
