// The account resources over real HTTP: what administrators and delegated
// account managers may create and change, what a change ends, and how the
// change reaches the configuration and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api_fixture.hpp"
#include "auth/home_path.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "support/scratch.hpp"

namespace tessaline::api::testing {
namespace {

using testsupport::basicAuth;
using testsupport::HttpConnection;
using testsupport::httpRequest;
using testsupport::requestText;
using testsupport::TempDir;

constexpr const char* kOutsideOwnFolder = "only administrators can set a home outside the account's own directory\n";
constexpr const char* kAdministratorTarget = "only administrators can modify an administrator account\n";
constexpr const char* kOK = "{\"status\":\"ok\"}\n";

// The accounts under test, with homes below `root`:
// admin: the account's own flag; carl: in AdminUsers as CARL; olga: in the
// administrator group "ops"; mia: manages accounts and holds sessions;
// sam: manages accounts, holds the event stream, may use SFTP only; cora:
// holds config; finn: no rights; eve: home outside her own folder.
std::vector<auth::Account> accountsUnder(const std::string& root) {
    const auto withHome = [&](auth::Account a, const std::string& home) {
        a.Home = *auth::SafeJoin(root, home);
        return a;
    };
    auto sam = withHome(account("sam", {.API = true, .Accounts = true}, {"staff"}), "sam");
    sam.Perm = {.Read = true};
    sam.Protocols = {"sftp"};
    auto finn = withHome(account("finn"), "finn");
    finn.Perm = {.Read = true, .List = true};
    return {
        withHome(account("admin", {}, {}, true), "admin"),
        withHome(account("carl"), "carl"),
        withHome(account("olga", {}, {"ops"}), "olga"),
        withHome(account("mia", {.Sessions = true, .Accounts = true}), "mia"),
        sam,
        withHome(account("cora", {.Config = true}), "cora"),
        finn,
        withHome(account("eve"), "elsewhere"),
    };
}

class AccountsTest : public APITest {
protected:
    void SetUp() override {
        APITest::SetUp();
        cfg = standardConfig();
        cfg->AdminUsers.push_back("Boss");
        cfg->Root = root.str();
        cfg->FileConfigPath = configFile;
        api = std::make_unique<RunningAPI>(cfg, auth::NewUserManager(accountsUnder(root.str())),
                                           std::vector<Option>{WithOnChange([this] { ++changes; })});
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& target, const std::string& user,
                                   const std::string& body = "", const std::string& password = kPassword) {
        return httpRequest(api->port(),
                           requestText(method, target, {{"Authorization", basicAuth(user, password)}}, body));
    }

    std::string homeOf(const std::string& relative) const { return *auth::SafeJoin(root.str(), relative); }
    std::string view(const std::string& name) { return call("GET", "/api/account/" + name, "admin").body; }
    bool exists(const std::string& name) { return api->users().GetAccount(name).has_value(); }

    // Puts an account back as accountsUnder has it, changed by `change`.
    void reset(const std::string& name, const std::function<void(auth::Account&)>& change = {}) {
        for (auto a : accountsUnder(root.str())) {
            if (a.User != name) continue;
            if (change) change(a);
            ASSERT_FALSE(api->users().UpdateAccount(a));
        }
    }

    TempDir root{"accounts-root"};
    TempDir files{"accounts-config"};
    const std::string configFile = files.file("tessaline.json");
    std::shared_ptr<config::Config> cfg;
    std::atomic<int> changes = 0;
    std::unique_ptr<RunningAPI> api;
};

std::vector<std::string> keysOf(const base::OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(AccountsTest, CreatedAccountIsShownSavedAndAnnounced) {
    const auto created = call("POST", "/api/accounts", "admin",
                              R"({"user":"Nina","pass":"long enough","perm":"read,list","home":"team/nina",
                                  "resource_perms":"dashboard","groups":"staff, night","protocols":"SFTP, ftp",
                                  "colour":"blue"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(created.body, kOK);
    EXPECT_EQ(changes, 1);

    const auto shown = call("GET", "/api/account/Nina", "admin");
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, R"({"user":"Nina","perm":{"read":true,"write":false,"delete":false,"list":true},)"
                          R"("resource_perms":{"dashboard":true,"api":false,"triggers":false,"webhooks":false,)"
                          R"("activity_log":false,"sessions":false,"accounts":false,"config":false},"home":")" +
                              homeOf("team/nina") +
                              R"(","locked":false,"admin":false,"groups":["staff","night"],"protocols":["ftp","sftp"]})"
                              "\n");

    // The home folder and its missing parent exist, for the owner and the group only.
    struct stat st {};
    ASSERT_EQ(::stat(homeOf("team/nina").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);

    // The new account signs in with its password and holds its right.
    EXPECT_EQ(call("GET", "/api/stats", "Nina", "", "long enough").status, 200);

    // The list is the store's, by name in byte order; no view holds a password.
    const auto listing = base::OrderedJson::parse(call("GET", "/api/accounts", "admin").body);
    std::vector<std::string> names;
    for (const auto& entry : listing) {
        names.push_back(entry["user"].get<std::string>());
        EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"user", "perm", "resource_perms", "home", "locked", "admin",
                                                            "groups", "protocols"}));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Nina", "admin", "carl", "cora", "eve", "finn", "mia", "olga", "sam"}));
    EXPECT_EQ(base::OrderedJson::parse(view("finn"))["protocols"], base::OrderedJson::array());

    // The configuration and its file hold the new account.
    {
        const auto lock = cfg->ReadLock();
        ASSERT_EQ(cfg->Accounts.size(), 9u);
        EXPECT_EQ(cfg->Accounts.front().User, "Nina");
    }
    const auto saved = base::readFile(configFile);
    ASSERT_TRUE(saved) << saved.error().message();
    std::vector<std::string> savedNames;
    const auto savedConfig = base::Json::parse(*saved);
    for (const auto& entry : savedConfig["accounts"]) savedNames.push_back(entry["user"].get<std::string>());
    EXPECT_EQ(savedNames, names);
}

TEST_F(AccountsTest, RefusedCreationsChangeNothing) {
    const struct {
        const char* caller;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"admin", R"({"user":"nina"})", 400, "user and pass required\n"},
        {"admin", R"({"pass":"long enough"})", 400, "user and pass required\n"},
        {"admin", R"({"user":"","pass":"long enough"})", 400, "user and pass required\n"},
        {"admin", R"({"user":"-nina","pass":"long enough"})", 400,
         "invalid username \"-nina\": use 1-64 chars of letters, digits, '.', '_', '@', '-' (ending in a letter or "
         "digit)\n"},
        {"admin", R"({"user":"Con","pass":"long enough"})", 400, "invalid username \"Con\": reserved system name\n"},
        {"admin", R"({"user":"nina","pass":"short"})", 400, "the password must have at least 8 characters\n"},
        {"admin", R"({"user":"FINN","pass":"long enough"})", 400, "user FINN exists\n"},
        {"admin", R"({"user":"nina","pass":"long enough","protocols":"ftp,scp"})", 400,
         "unknown protocol \"scp\" (want ftp, ftps or sftp)\n"},
        {"admin", R"({"user":"nina","pass":"long enough","protocols":7})", 400, "invalid protocols\n"},
        {"admin", R"({"user":"nina","pass":"long enough","protocols":["ftp",1]})", 400, "invalid protocols\n"},
        {"admin", R"({"user":"nina","pass":"long enough","home":"../outside"})", 400,
         "invalid home: path traversal detected and blocked\n"},
        {"admin", R"({"user":"nina","pass":"long enough","home":"C:\\data"})", 400,
         "invalid home: absolute volume paths not allowed\n"},
        // Names of AdminUsers in any case, and every right mia lacks.
        {"mia", R"({"user":"boss","pass":"long enough"})", 403,
         "only administrators can create the account \"boss\"\n"},
        {"mia", R"({"user":"Carl","pass":"long enough"})", 403,
         "only administrators can create the account \"Carl\"\n"},
        {"mia", R"({"user":"nina","pass":"long enough","resource_perms":"sessions,config"})", 403,
         "cannot grant \"config\" permission you do not hold\n"},
        {"mia", R"({"user":"nina","pass":"long enough","admin":true})", 403,
         "only administrators can grant admin rights\n"},
        {"mia", R"({"user":"nina","pass":"long enough","groups":"staff,ops"})", 403,
         "only administrators can add users to admin group \"ops\"\n"},
        // Homes outside the new account's own folder, also through a link.
        {"mia", R"({"user":"nina","pass":"long enough","home":"../outside"})", 403, kOutsideOwnFolder},
        {"mia", R"({"user":"nina","pass":"long enough","home":"finn"})", 403, kOutsideOwnFolder},
        {"mia", R"({"user":"nina","pass":"long enough","home":"nina/../finn"})", 403, kOutsideOwnFolder},
        {"mia", R"({"user":"nina","pass":"long enough","home":"nina/link"})", 403, kOutsideOwnFolder},
        // eve's home is the folder "elsewhere": another account's home, in any case.
        {"mia", R"({"user":"Elsewhere","pass":"long enough"})", 403, kOutsideOwnFolder},
        {"finn", R"({"user":"nina","pass":"long enough"})", 403, "forbidden: requires 'accounts' permission\n"},
    };
    std::filesystem::create_directories(homeOf("nina"));
    std::filesystem::create_directories(homeOf("finn"));
    std::filesystem::create_directory_symlink(homeOf("finn"), homeOf("nina") + "/link");
    const std::string before = call("GET", "/api/accounts", "admin").body;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.body);
        const auto reply = call("POST", "/api/accounts", c.caller, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(call("GET", "/api/accounts", "admin").body, before);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(std::filesystem::exists(configFile));
    EXPECT_FALSE(std::filesystem::exists(homeOf("Elsewhere")));
}

// What mia, who manages accounts, may create: rights she holds herself,
// groups other than the administrator group, homes in the account's own folder.
TEST_F(AccountsTest, DelegatedCreations) {
    const struct {
        std::string body;
        const char* user;
        const char* home;
        const char* rights;
    } cases[] = {
        {R"({"user":"nina","pass":"long enough","resource_perms":"sessions,accounts"})", "nina", "nina",
         "sessions,accounts"},
        {R"({"user":"olaf","pass":"long enough","groups":"Ops"})", "olaf", "olaf", ""},
        {R"({"user":"pia","pass":"long enough","home":"pia/inner"})", "pia", "pia/inner", ""},
        {R"({"user":"quinn","pass":"long enough","home":"/quinn"})", "quinn", "quinn", ""},
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = call("POST", "/api/accounts", "mia", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(changes, ++expectedChanges);
        const auto created = api->users().GetAccount(c.user);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->Home, homeOf(c.home));
        EXPECT_TRUE(std::filesystem::is_directory(created->Home));
        EXPECT_EQ(auth::ResourcePermsToString(created->ResourcePerm), c.rights);
    }
}

TEST_F(AccountsTest, PathShapesAndMethods) {
    const struct {
        const char* caller;
        const char* method;
        const char* target;
        int status;
        const char* answer;
    } cases[] = {
        {"admin", "DELETE", "/api/accounts", 405, "method not allowed\n"},
        {"admin", "PUT", "/api/accounts", 405, "method not allowed\n"},
        {"admin", "GET", "/api/account/", 400, "missing user\n"},
        {"admin", "POST", "/api/account//lock", 400, "missing user\n"},
        {"admin", "GET", "/api/account/finn/lock", 405, "method not allowed\n"},
        {"admin", "PUT", "/api/account/finn/lock", 405, "method not allowed\n"},
        {"admin", "DELETE", "/api/account/finn", 405, "method not allowed\n"},
        {"admin", "PATCH", "/api/account/finn", 405, "method not allowed\n"},
        {"admin", "GET", "/api/account/finn/lock/now", 404, "not found\n"},
        {"admin", "POST", "/api/account/finn/lock/now", 404, "not found\n"},
        {"admin", "POST", "/api/account/finn/frobnicate", 400, "unknown action\n"},
        {"admin", "POST", "/api/account/finn", 400, "unknown action\n"},
        {"admin", "POST", "/api/account/finn/", 400, "unknown action\n"},
        {"admin", "GET", "/api/account/nobody", 404, "not found\n"},
        {"admin", "GET", "/api/account/FINN", 404, "not found\n"},
        {"admin", "PUT", "/api/account/nobody", 404, "not found\n"},
        {"admin", "POST", "/api/account/nobody/lock", 400, "user nobody not found\n"},
        {"admin", "POST", "/api/account/nobody/unlock", 400, "user nobody not found\n"},
        {"admin", "POST", "/api/account/nobody/delete", 400, "user nobody not found\n"},
        // The target check comes before the action.
        {"mia", "POST", "/api/account/admin/frobnicate", 403, kAdministratorTarget},
        {"mia", "POST", "/api/account/finn/frobnicate", 400, "unknown action\n"},
        {"finn", "GET", "/api/account/finn", 403, "forbidden: requires 'accounts' permission\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.method + " " + c.target);
        const auto reply = call(c.method, c.target, c.caller, "{}");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(changes, 0);
}

// mia may change accounts that hold no more than she does, have no
// administrator's standing and live in their own folder.
TEST_F(AccountsTest, DelegatedChangesAreHeldToTheTargetAndTheGrant) {
    const struct {
        const char* method;
        const char* target;
        std::string body;
        const char* answer;
    } cases[] = {
        {"PUT", "/api/account/admin", R"({"perm":"read"})", kAdministratorTarget},
        {"PUT", "/api/account/carl", R"({"perm":"read"})", kAdministratorTarget},
        {"PUT", "/api/account/olga", R"({"perm":"read"})", kAdministratorTarget},
        {"POST", "/api/account/admin/lock", "", kAdministratorTarget},
        {"POST", "/api/account/carl/reset-password", R"({"password":"long enough"})", kAdministratorTarget},
        {"POST", "/api/account/olga/delete", "", kAdministratorTarget},
        {"PUT", "/api/account/cora", R"({"perm":"read"})",
         "cannot modify an account holding the \"config\" permission you do not hold\n"},
        {"POST", "/api/account/cora/delete", "",
         "cannot modify an account holding the \"config\" permission you do not hold\n"},
        {"PUT", "/api/account/eve", R"({"perm":"read"})",
         "cannot modify an account whose home is outside its own directory\n"},
        {"POST", "/api/account/eve/lock", "", "cannot modify an account whose home is outside its own directory\n"},
        {"PUT", "/api/account/finn", R"({"home":"elsewhere"})", kOutsideOwnFolder},
        {"PUT", "/api/account/finn", R"({"home":"../eve"})", kOutsideOwnFolder},
        {"PUT", "/api/account/finn", R"({"resource_perms":"sessions,config"})",
         "cannot grant \"config\" permission you do not hold\n"},
        {"PUT", "/api/account/finn", R"({"resource_perms":{"dashboard":true}})",
         "cannot grant \"dashboard\" permission you do not hold\n"},
        {"PUT", "/api/account/finn", R"({"groups":["staff","ops"]})",
         "only administrators can add users to admin group \"ops\"\n"},
        {"PUT", "/api/account/finn", R"({"admin":true})", "only administrators can grant admin rights\n"},
    };
    const std::string before = call("GET", "/api/accounts", "admin").body;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto reply = call(c.method, c.target, "mia", c.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(call("GET", "/api/accounts", "admin").body, before);
    EXPECT_EQ(changes, 0);

    // Within those bounds the change goes through.
    const auto reply = call("PUT", "/api/account/finn", "mia", R"({"resource_perms":"sessions","home":"finn/sub"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto finn = api->users().GetAccount("finn");
    EXPECT_TRUE(finn->ResourcePerm.Sessions);
    EXPECT_EQ(finn->Home, homeOf("finn/sub"));
    EXPECT_EQ(changes, 1);
}

// sam manages accounts but may not widen his own: he holds read, SFTP only
// and the group staff.
TEST_F(AccountsTest, OwnAccountCannotBeWidened) {
    const struct {
        std::string body;
        int status;
        const char* answer;
    } cases[] = {
        {R"({"locked":true})", 403, "cannot change your own lock state\n"},
        {R"({"locked":false})", 200, kOK},
        {R"({"protocols":""})", 403, "cannot widen your own allowed protocols\n"},
        {R"({"protocols":[]})", 403, "cannot widen your own allowed protocols\n"},
        {R"({"protocols":"ftp"})", 403, "cannot widen your own allowed protocols\n"},
        {R"({"protocols":"sftp,ftps"})", 403, "cannot widen your own allowed protocols\n"},
        {R"({"protocols":["SFTP"]})", 200, kOK},
        {R"({"perm":"read,write"})", 403, "cannot grant yourself file permissions you do not hold\n"},
        {R"({"perm":{"read":true}})", 200, kOK},
        {R"({"perm":""})", 200, kOK},
        {R"({"home":"sam/sub"})", 403, "cannot change your own home directory\n"},
        {R"({"home":"sam"})", 200, kOK},
        {R"({"groups":"staff,night"})", 403, "cannot add yourself to new groups\n"},
        {R"({"groups":""})", 200, kOK},
        {R"({"admin":true})", 403, "only administrators can grant admin rights\n"},
        {R"({"resource_perms":"accounts,api,config"})", 403, "cannot grant \"config\" permission you do not hold\n"},
        {R"({"resource_perms":"accounts"})", 200, kOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        reset("sam");
        const std::string before = view("sam");
        const auto reply = call("PUT", "/api/account/sam", "sam", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        if (c.status != 200) {
            EXPECT_EQ(view("sam"), before);
        }
    }
}

// Rights given in their text form or as their JSON object, and values of
// the wrong shape.
TEST_F(AccountsTest, ChangeValuesInEveryForm) {
    const struct {
        std::string body;
        int status;
        const char* answer;
        const char* field;  // the view's field to compare on success
        std::string value;  // its JSON text
    } cases[] = {
        {R"({"perm":"read,list"})", 200, kOK, "perm", R"({"read":true,"write":false,"delete":false,"list":true})"},
        {R"({"perm":" Read , LIST, bogus"})", 200, kOK, "perm",
         R"({"read":true,"write":false,"delete":false,"list":true})"},
        {R"({"perm":{"read":true,"list":true}})", 200, kOK, "perm",
         R"({"read":true,"write":false,"delete":false,"list":true})"},
        {R"({"perm":{"read":true,"list":true,"execute":true}})", 200, kOK, "perm",
         R"({"read":true,"write":false,"delete":false,"list":true})"},
        {R"({"resource_perms":"Activity-Log,api"})", 200, kOK, "resource_perms",
         R"({"dashboard":false,"api":true,"triggers":false,"webhooks":false,"activity_log":true,"sessions":false,)"
         R"("accounts":false,"config":false})"},
        {R"({"resource_perms":{"config":true}})", 200, kOK, "resource_perms",
         R"({"dashboard":false,"api":false,"triggers":false,"webhooks":false,"activity_log":false,"sessions":false,)"
         R"("accounts":false,"config":true})"},
        {R"({"groups":" staff,,night "})", 200, kOK, "groups", R"(["staff","night"])"},
        {R"({"groups":["night","staff"]})", 200, kOK, "groups", R"(["night","staff"])"},
        {R"({"protocols":"sftp, FTP,ftp"})", 200, kOK, "protocols", R"(["ftp","sftp"])"},
        {R"({"protocols":["ftps","sftp","ftp"]})", 200, kOK, "protocols", "[]"},
        {R"({"locked":true})", 200, kOK, "locked", "true"},
        {R"({"admin":true})", 200, kOK, "admin", "true"},
        {R"({"home":"finn/deeper/still"})", 200, kOK, "home", "\"" + homeOf("finn/deeper/still") + "\""},
        {R"({"perm":5})", 400, "invalid perm\n", nullptr, ""},
        {R"({"perm":["read"]})", 400, "invalid perm\n", nullptr, ""},
        {R"({"perm":{"read":"yes"}})", 400, "invalid perm\n", nullptr, ""},
        {R"({"resource_perms":true})", 400, "invalid resource_perms\n", nullptr, ""},
        {R"({"groups":7})", 400, "invalid groups\n", nullptr, ""},
        {R"({"groups":["staff",1]})", 400, "invalid groups\n", nullptr, ""},
        {R"({"protocols":{}})", 400, "invalid protocols\n", nullptr, ""},
        {R"({"protocols":"scp"})", 400, "unknown protocol \"scp\" (want ftp, ftps or sftp)\n", nullptr, ""},
        {R"({"pass":"short"})", 400, "the password must have at least 8 characters\n", nullptr, ""},
        {R"({"pass":5})", 400, "invalid JSON body\n", nullptr, ""},
        {R"({"locked":"yes"})", 400, "invalid JSON body\n", nullptr, ""},
        {R"({"home":1})", 400, "invalid JSON body\n", nullptr, ""},
        {R"({"home":"../x"})", 400, "invalid home: path traversal detected and blocked\n", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        reset("finn");
        const std::string before = view("finn");
        const auto reply = call("PUT", "/api/account/finn", "admin", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        if (c.field == nullptr) {
            EXPECT_EQ(view("finn"), before);
            continue;
        }
        EXPECT_EQ(base::OrderedJson::parse(view("finn"))[c.field], base::OrderedJson::parse(c.value));
    }
}

// What a change takes away or alters ends the user's sessions; what only
// adds access, or changes nothing, leaves them.
TEST_F(AccountsTest, ChangesThatAlterAccessEndSessions) {
    const struct {
        const char* name;
        std::function<void(auth::Account&)> before;
        std::string body;
        bool ends;
    } cases[] = {
        {"nothing", {}, "{}", false},
        {"lock", {}, R"({"locked":true})", true},
        {"unlock alone", [](auth::Account& a) { a.Locked = true; }, R"({"locked":false})", false},
        {"grant administrator alone", {}, R"({"admin":true})", false},
        {"remove administrator", [](auth::Account& a) { a.Admin = true; }, R"({"admin":false})", true},
        {"new group", {}, R"({"groups":"staff"})", true},
        {"groups reordered", [](auth::Account& a) { a.Groups = {"a", "b"}; }, R"({"groups":"b,a"})", true},
        {"same groups", [](auth::Account& a) { a.Groups = {"a", "b"}; }, R"({"groups":["a","b"]})", false},
        {"new password", {}, R"({"pass":"another password"})", true},
        {"empty password", {}, R"({"pass":""})", false},
        {"file right", {}, R"({"perm":"read,write,list"})", true},
        {"same file rights", {}, R"({"perm":"list,read"})", false},
        {"home", {}, R"({"home":"finn/sub"})", true},
        {"same home", {}, R"({"home":"finn"})", false},
        {"resource right", {}, R"({"resource_perms":"dashboard"})", true},
        {"protocols", {}, R"({"protocols":"ftp"})", true},
        {"all protocols, as before", {}, R"({"protocols":"ftp,ftps,sftp"})", false},
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset("finn", c.before);
        TestSessions registered;
        std::atomic<int> closed = 0, bystanderClosed = 0;
        registered.add("finn", &closed);
        registered.add("finn", &closed, "sftp");
        registered.add("mia", &bystanderClosed);
        const auto reply = call("PUT", "/api/account/finn", "admin", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, kOK);
        EXPECT_EQ(closed, c.ends ? 2 : 0);
        EXPECT_EQ(bystanderClosed, 0);
        EXPECT_EQ(changes, ++expectedChanges);
    }
}

TEST_F(AccountsTest, Actions) {
    const struct {
        const char* action;
        std::string body;
        int status;
        const char* answer;
        bool ends;
    } cases[] = {
        {"lock", "", 200, kOK, true},
        {"unlock", "", 200, kOK, false},
        {"reset-password", R"({"password":"another password"})", 200, kOK, true},
        {"reset-password", R"({"password":""})", 400, "password required\n", false},
        {"reset-password", "{}", 400, "password required\n", false},
        {"reset-password", R"({"password":"short"})", 400, "the password must have at least 8 characters\n", false},
        {"reset-password", R"({"password":7})", 400, "invalid JSON body\n", false},
        {"reset-password", "password", 400, "invalid JSON body\n", false},
        {"delete", "", 200, kOK, true},
    };
    std::filesystem::create_directories(homeOf("finn"));
    std::ofstream(homeOf("finn") + "/kept.txt") << "kept";
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.body);
        TestSessions registered;
        std::atomic<int> closed = 0;
        registered.add("finn", &closed);
        const auto reply = call("POST", std::string("/api/account/finn/") + c.action, "admin", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(closed, c.ends ? 1 : 0);
        if (c.status == 200) ++expectedChanges;
        EXPECT_EQ(changes, expectedChanges);
    }
    EXPECT_FALSE(exists("finn"));
    EXPECT_EQ(call("GET", "/api/account/finn", "admin").status, 404);
    // Deleting an account leaves its files alone.
    EXPECT_TRUE(std::filesystem::exists(homeOf("finn") + "/kept.txt"));
    const auto lock = cfg->ReadLock();
    for (const auto& a : cfg->Accounts) EXPECT_NE(a.User, "finn");
}

TEST_F(AccountsTest, LockAndUnlockShowInTheViewAndAtSignIn) {
    ASSERT_EQ(call("POST", "/api/account/finn/lock", "admin").status, 200);
    EXPECT_EQ(base::OrderedJson::parse(view("finn"))["locked"], true);
    EXPECT_EQ(call("GET", "/api/stats", "finn").status, 401);
    ASSERT_EQ(call("POST", "/api/account/finn/unlock", "admin").status, 200);
    EXPECT_EQ(base::OrderedJson::parse(view("finn"))["locked"], false);
    // Signed in again: refused for the missing right, not for the lock.
    EXPECT_EQ(call("GET", "/api/stats", "finn").status, 403);
}

// sam changes his own password: his FTP and SFTP sessions and his event
// stream end, and his old password stops working at once although the
// credential cache remembers it.
TEST_F(AccountsTest, OwnPasswordChangeEndsOwnSessionsAndStreams) {
    TestSessions registered;
    std::atomic<int> closed = 0, bystanderClosed = 0;
    registered.add("sam", &closed, "ftp");
    registered.add("sam", &closed, "sftp");
    registered.add("finn", &bystanderClosed);

    HttpConnection stream(api->port());
    ASSERT_TRUE(stream.send(webSocketUpgrade("sam")));
    ASSERT_EQ(stream.read().status, 101);
    // Registered once the server answers a ping.
    ASSERT_TRUE(stream.send(std::string("\x89\x80\x01\x02\x03\x04", 6)));
    ASSERT_EQ(static_cast<unsigned char>(stream.readSome().at(0)), 0x8a);

    ASSERT_EQ(call("GET", "/api/account/sam", "sam").status, 200);  // the old password is now cached
    const auto reply = call("PUT", "/api/account/sam", "sam", R"({"pass":"a new password"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(bystanderClosed, 0);

    const std::string frames = stream.readSome();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x88);  // close
    EXPECT_EQ(frames.substr(2, 2), std::string("\x03\xe9", 2));  // 1001, going away
    EXPECT_NE(frames.find("account changed"), std::string::npos);

    const auto old = call("GET", "/api/account/sam", "sam");
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, "invalid credentials\n");
    EXPECT_EQ(call("GET", "/api/account/sam", "sam", "", "a new password").status, 200);
}

// A password set by an administrator ends a login the cache remembers.
TEST_F(AccountsTest, ResetPasswordEndsCachedLogin) {
    // finn holds no right: 403 shows the login itself succeeded.
    ASSERT_EQ(call("GET", "/api/accounts", "finn").status, 403);
    ASSERT_EQ(call("POST", "/api/account/finn/reset-password", "admin", R"({"password":"another password"})").status,
              200);
    EXPECT_EQ(call("GET", "/api/accounts", "finn").status, 401);
    EXPECT_EQ(call("GET", "/api/accounts", "finn", "", "another password").status, 403);
}

// A file that cannot be written: the change stays in effect, nobody is told.
TEST_F(AccountsTest, UnsavedChangeStaysInEffect) {
    // Its place is taken by a folder, which even root cannot write over.
    std::filesystem::create_directory(configFile);
    base::CapturedLog log;
    const auto reply = call("PUT", "/api/account/finn", "admin", R"({"perm":"read"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "change applied but saving the config file failed\n");
    EXPECT_TRUE(log.contains("[ERROR] Persist config: "));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(base::OrderedJson::parse(view("finn"))["perm"],
              base::OrderedJson::parse(R"({"read":true,"write":false,"delete":false,"list":false})"));
    const auto lock = cfg->ReadLock();
    for (const auto& a : cfg->Accounts)
        if (a.User == "finn") {
            EXPECT_FALSE(a.Perm.List);
        }
}

TEST_F(AccountsTest, WithoutAConfigFileChangesAreOnlyAnnounced) {
    {
        const auto lock = cfg->WriteLock();
        cfg->FileConfigPath.clear();
    }
    ASSERT_EQ(call("POST", "/api/account/finn/lock", "admin").status, 200);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(std::filesystem::exists(configFile));
}

TEST_F(AccountsTest, HomesNeedARoot) {
    {
        const auto lock = cfg->WriteLock();
        cfg->Root.clear();
    }
    const auto refused = call("POST", "/api/accounts", "admin", R"({"user":"nina","pass":"long enough","home":"x"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "server root is not configured; cannot set home\n");
    ASSERT_EQ(call("POST", "/api/accounts", "admin", R"({"user":"nina","pass":"long enough"})").status, 200);
    EXPECT_EQ(api->users().GetAccount("nina")->Home, "");
}

TEST_F(AccountsTest, HomeThatCannotBeCreatedUndoesTheCreation) {
    // A file where the folder should go.
    std::ofstream(homeOf("nina")) << "in the way";
    const auto reply = call("POST", "/api/accounts", "admin", R"({"user":"nina","pass":"long enough"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.body.starts_with("cannot create home: mkdir " + homeOf("nina") + ": ")) << reply.body;
    EXPECT_FALSE(exists("nina"));
    EXPECT_EQ(changes, 0);
}

// Bodies that are too large or not JSON objects are refused before anything
// changes.
TEST_F(AccountsTest, BadBodiesChangeNothing) {
    const std::string create = R"({"user":"nina","pass":"long enough"})";
    const std::size_t limit = 1048576;
    const struct {
        const char* method;
        const char* target;
        std::string body;
        int status;
        const char* answer;
    } cases[] = {
        {"POST", "/api/accounts", create + std::string(limit + 1 - create.size(), ' '), 413,
         "request body too large\n"},
        {"PUT", "/api/account/finn", R"({"perm":"read"})" + std::string(limit, ' '), 413, "request body too large\n"},
        {"POST", "/api/account/finn/reset-password", std::string(limit + 1, 'x'), 413, "request body too large\n"},
        {"POST", "/api/accounts", "", 400, "invalid JSON body\n"},
        {"POST", "/api/accounts", "user=nina&pass=long+enough", 400, "invalid JSON body\n"},
        {"POST", "/api/accounts", R"([{"user":"nina","pass":"long enough"}])", 400, "invalid JSON body\n"},
        {"POST", "/api/accounts", create + "}", 400, "invalid JSON body\n"},
        {"POST", "/api/accounts", R"({"user":5,"pass":"long enough"})", 400, "invalid JSON body\n"},
        {"POST", "/api/accounts", R"({"user":"nina","pass":"long enough","admin":"no"})", 400, "invalid JSON body\n"},
        {"PUT", "/api/account/finn", R"({"perm":)", 400, "invalid JSON body\n"},
        {"PUT", "/api/account/finn", R"("perm")", 400, "invalid JSON body\n"},
        {"POST", "/api/account/finn/reset-password", "another password", 400, "invalid JSON body\n"},
    };
    const std::string before = call("GET", "/api/accounts", "admin").body;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 60));
        HttpConnection client(api->port());
        // An oversized body may be answered before it is all sent.
        client.send(requestText(c.method, c.target, {{"Authorization", basicAuth("admin", kPassword)}}, c.body));
        const auto reply = client.read();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_EQ(call("GET", "/api/accounts", "admin").body, before);
    EXPECT_EQ(call("GET", "/api/accounts", "finn").status, 403);  // the password is unchanged
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(std::filesystem::exists(configFile));

    // A body of exactly the limit is read and served.
    const auto atLimit = call("POST", "/api/accounts", "admin", create + std::string(limit - create.size(), ' '));
    EXPECT_EQ(atLimit.status, 200) << atLimit.body;
    EXPECT_TRUE(exists("nina"));
}

}  // namespace
}  // namespace tessaline::api::testing
