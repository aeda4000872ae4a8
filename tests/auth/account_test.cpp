#include "auth/account.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tessaline::auth {
namespace {

namespace fs = std::filesystem;

TEST(PermFlags, TextForms) {
    const PermSet readList = ParsePermFlags(" Read , LIST,bogus ");
    EXPECT_EQ(readList, (PermSet{.Read = true, .List = true}));
    EXPECT_EQ(PermString(readList), "read,list");
    EXPECT_EQ(ParsePermFlags(""), PermSet{});
    EXPECT_EQ(PermString(PermSet{}), "");
    const PermSet all{true, true, true, true};
    EXPECT_EQ(PermString(all), "read,write,delete,list");
    EXPECT_EQ(ParsePermFlags(PermString(all)), all);
}

TEST(ResourcePerms, TextFormsAcceptActivityLogSpellings) {
    for (const char* text : {"activity_log", "Activity-Log", "ACTIVITYLOG"})
        EXPECT_EQ(ParseResourcePerms(text), (ResourcePerms{.ActivityLog = true})) << text;
    const ResourcePerms some = ParseResourcePerms("config, api ,nope,,dashboard");
    EXPECT_EQ(some, (ResourcePerms{.Dashboard = true, .API = true, .Config = true}));
    EXPECT_EQ(ResourcePermsToString(some), "dashboard,api,config");
    const ResourcePerms all{true, true, true, true, true, true, true, true};
    EXPECT_EQ(ResourcePermsToString(all), "dashboard,api,triggers,webhooks,activity_log,sessions,accounts,config");
    EXPECT_EQ(ParseResourcePerms(ResourcePermsToString(all)), all);
}

TEST(Account, HasResourcePerm) {
    Account user;
    user.ResourcePerm.ActivityLog = true;
    user.ResourcePerm.Webhooks = true;
    EXPECT_TRUE(user.HasResourcePerm("Activity-Log"));
    EXPECT_TRUE(user.HasResourcePerm("activitylog"));
    EXPECT_TRUE(user.HasResourcePerm("WEBHOOKS"));
    EXPECT_FALSE(user.HasResourcePerm("config"));
    EXPECT_FALSE(user.HasResourcePerm("bogus"));
    EXPECT_FALSE(user.HasResourcePerm(" webhooks"));  // lower-cased, not trimmed

    Account admin;
    admin.Admin = true;
    EXPECT_TRUE(admin.HasResourcePerm("config"));
    EXPECT_TRUE(admin.HasResourcePerm("bogus"));
}

TEST(Account, AllowsProtocol) {
    Account sftpOnly;
    sftpOnly.Protocols = {"sftp"};
    EXPECT_TRUE(sftpOnly.AllowsProtocol("SFTP"));
    EXPECT_TRUE(sftpOnly.AllowsProtocol(""));
    EXPECT_FALSE(sftpOnly.AllowsProtocol("ftp"));
    EXPECT_FALSE(sftpOnly.AllowsProtocol("ftps"));

    Account any;
    for (const char* p : {"ftp", "ftps", "sftp", "api", "anything"}) EXPECT_TRUE(any.AllowsProtocol(p)) << p;
}

TEST(NormalizeProtocols, Cases) {
    using List = std::vector<std::string>;
    struct Case {
        List in;
        List want;
    };
    const Case cases[] = {
        {{" FTP", "sftp", ""}, {"ftp", "sftp"}},
        {{"sftp", "ftp", "sftp"}, {"ftp", "sftp"}},
        {{"Ftps"}, {"ftps"}},
        {{"sftp", "ftps", "ftp"}, {}},
        {{"", "  "}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto got = NormalizeProtocols(c.in);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
    auto bad = NormalizeProtocols({"ftp", " SCP "});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown protocol \"scp\" (want ftp, ftps or sftp)");
}

TEST(AccountJson, KeysAndRoundTrip) {
    Account a;
    a.User = "Alice";
    a.Pass = "never-written";
    a.Perm = {.Read = true, .List = true};
    a.ResourcePerm = {.ActivityLog = true};
    a.Home = "/srv/share/alice";
    a.Locked = true;
    a.Groups = {"staff"};

    base::OrderedJson j = a;
    EXPECT_EQ(j.dump(),
              R"({"user":"Alice","perm":{"read":true,"write":false,"delete":false,"list":true},)"
              R"("resource_perms":{"dashboard":false,"api":false,"triggers":false,"webhooks":false,)"
              R"("activity_log":true,"sessions":false,"accounts":false,"config":false},)"
              R"("home":"/srv/share/alice","locked":true,"admin":false,"groups":["staff"]})");

    a.Protocols = {"ftps"};
    j = a;
    EXPECT_EQ(j.at("protocols"), base::OrderedJson::array({"ftps"}));
    EXPECT_FALSE(j.contains("pass"));

    j["pass"] = "ignored";
    const Account back = j.get<Account>();
    EXPECT_EQ(back.User, a.User);
    EXPECT_EQ(back.Pass, "");
    EXPECT_EQ(back.Perm, a.Perm);
    EXPECT_EQ(back.ResourcePerm, a.ResourcePerm);
    EXPECT_EQ(back.Home, a.Home);
    EXPECT_EQ(back.Locked, a.Locked);
    EXPECT_EQ(back.Admin, a.Admin);
    EXPECT_EQ(back.Groups, a.Groups);
    EXPECT_EQ(back.Protocols, a.Protocols);
}

TEST(AccountJson, MissingKeysAndWrongTypes) {
    const Account sparse = base::OrderedJson::parse(R"({"user":"bob","groups":null})").get<Account>();
    EXPECT_EQ(sparse.User, "bob");
    EXPECT_TRUE(sparse.Groups.empty());
    EXPECT_EQ(sparse.Perm, PermSet{});

    EXPECT_THROW(base::OrderedJson::parse(R"({"perm":"read,list"})").get<Account>(), base::OrderedJson::type_error);
    EXPECT_THROW(base::OrderedJson::parse(R"({"locked":"yes"})").get<Account>(), base::OrderedJson::type_error);
}

class NewAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "newaccount-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(NewAccountTest, BuildsFromSetupFields) {
    auto a = NewAccount("  carol ", "plain pw", "read, write", "  ", root_.string());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->User, "carol");
    EXPECT_EQ(a->Pass, "plain pw");
    EXPECT_EQ(a->Perm, (PermSet{.Read = true, .Write = true}));
    EXPECT_EQ(a->Home, (root_ / "carol").string());
    EXPECT_FALSE(a->Locked);
    EXPECT_FALSE(a->Admin);
    EXPECT_TRUE(a->Protocols.empty());

    auto shared = NewAccount("dave", "pw", "", "team\\dave", root_.string());
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared->Home, (root_ / "team/dave").string());
}

TEST_F(NewAccountTest, Failures) {
    struct Case {
        std::string user, pass, home, error;
    };
    const Case cases[] = {
        {"  ", "pw", "", "invalid account: empty user/pass"},
        {"erin", "", "", "invalid account: empty user/pass"},
        {"con", "pw", "", "invalid username \"con\": reserved system name"},
        {"erin", "pw", "..\\up", "home path invalid: path traversal detected and blocked"},
        {"erin", "pw", "D:\\x", "home path invalid: absolute volume paths not allowed"},
    };
    for (const auto& c : cases) {
        auto a = NewAccount(c.user, c.pass, "read", c.home, root_.string());
        ASSERT_FALSE(a) << c.user;
        EXPECT_EQ(a.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tessaline::auth
