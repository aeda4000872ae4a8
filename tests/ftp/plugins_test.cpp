/*
 * Tests the parts that tie the FTP server to accounts, files and the activity log: the Driver, the
 * FTPAuth password check and the Notifier. The transfer and sign-in tests start a real server,
 * swap the fixture's driver and authenticator for these classes, and talk to it through a raw
 * client, checking reply codes together with the files or records left behind. The others call the
 * classes directly with a bare Context that has no connection or signed-in user. Statistics, the
 * activity log, the IP lists and the password-check slots are shared beyond a single test, so they
 * have to be reset or given back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api/activity.hpp"
#include "api/stats.hpp"
#include "auth/password.hpp"
#include "ftp/auth.hpp"
#include "ftp/driver.hpp"
#include "ftp/notifier.hpp"
#include "ftpserver/harness.hpp"
#include "security/authslots.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::ftp {
namespace {

namespace fs = std::filesystem;
using ftpserver::testing::readFile;
using ftpserver::testing::RawClient;
using ftpserver::testing::sendAll;
using ftpserver::testing::ServerFixture;
using ftpserver::testing::writeFile;

// alice / secret, every right, at home in `home`.
std::shared_ptr<auth::UserManager> oneAccount(const fs::path& home) {
    auto hash = auth::HashPassword("secret");
    EXPECT_TRUE(hash);
    return auth::NewUserManager(
        {auth::Account{.User = "alice", .Pass = *hash, .Perm = {true, true, true, true}, .Home = home.string()}});
}

class PluginsTest : public ::testing::Test {
protected:
    // Records or address lists left by an earlier test would otherwise change the record counts
    // and sign-in replies expected here.
    void SetUp() override {
        api::ResetStats();
        api::ResetActivityLog();
        security::SetIPBlacklist({});
        security::SetIPWhitelist({});
    }
};

TEST_F(PluginsTest, RestartOffsetsOfStoreAndAppend) {
    std::shared_ptr<auth::UserManager> mgr;
    // The served folder must be read from the fixture's driver before o.Driver is replaced, since
    // the cast needs the original object. The account's home then is the server's root, so files
    // written there directly are the ones the client sees.
    ServerFixture server([&](ftpserver::Options& o) {
        // The fixture's folder driver knows the served folder.
        mgr = oneAccount(std::dynamic_pointer_cast<ftpserver::testing::FolderDriver>(o.Driver)->real("/"));
        o.Driver = std::make_shared<Driver>(mgr, 0, "ftp");
        o.Auth = std::make_shared<FTPAuth>(mgr, nullptr, "ftp");
    });
    // With an offset, both commands overwrite in place and keep what lies beyond: STOR after REST
    // 3 keeps 012, writes XY over 34 and leaves 56789. Without one, STOR replaces the whole file
    // and APPE writes at its end. An offset given to APPE takes precedence over the end of the
    // file.
    const struct {
        const char* command;
        const char* rest;  // REST parameter, or null for none
        const char* want;
    } cases[] = {
        {"STOR", nullptr, "XY"},
        {"STOR", "3", "012XY56789"},
        {"APPE", nullptr, "0123456789XY"},
        {"APPE", "2", "01XY456789"},
    };
    RawClient c("127.0.0.1", server.port);
    // Takes the server's greeting off the connection; otherwise each later command would be paired
    // with the reply before its own.
    c.reply();
    c.login();
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.command) + " after REST " + (tc.rest ? tc.rest : "none"));
        // Every case starts from the same ten bytes, because the one before has changed the file.
        writeFile(server.root / "f.txt", "0123456789");
        const int data = c.openPassive();
        ASSERT_GE(data, 0);
        if (tc.rest) {
            EXPECT_EQ(c.command(std::string("REST ") + tc.rest).code, 350);
        }
        ASSERT_EQ(c.command(std::string(tc.command) + " f.txt").code, 150);
        sendAll(data, "XY");
        // The file is read only after the 226, when the server has declared the transfer finished.
        EXPECT_EQ(c.reply().code, 226);
        EXPECT_EQ(readFile(server.root / "f.txt"), tc.want);
    }
}

// A download is recorded once, by the time its 226 arrives: whole, from a
// restart offset, and again when the same file is fetched twice.
TEST_F(PluginsTest, DownloadsAreRecordedOnceByTheirReply) {
    std::shared_ptr<auth::UserManager> mgr;
    ServerFixture server([&](ftpserver::Options& o) {
        mgr = oneAccount(std::dynamic_pointer_cast<ftpserver::testing::FolderDriver>(o.Driver)->real("/"));
        o.Driver = std::make_shared<Driver>(mgr, 0, "ftp");
        o.Auth = std::make_shared<FTPAuth>(mgr, nullptr, "ftp");
    });
    writeFile(server.root / "f.txt", "0123456789");
    const struct {
        const char* rest;  // REST parameter, or null for none
        const char* want;
    } cases[] = {
        {nullptr, "0123456789"},
        {"4", "456789"},
        {nullptr, "0123456789"},
    };
    RawClient c("127.0.0.1", server.port);
    c.reply();
    c.login();
    // Counts the downloads expected in the log so far. The log is not cleared between cases, so a
    // missing record and a double one both show up as a wrong total.
    size_t recorded = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string("REST ") + (tc.rest ? tc.rest : "none"));
        const int data = c.openPassive();
        ASSERT_GE(data, 0);
        if (tc.rest) {
            EXPECT_EQ(c.command(std::string("REST ") + tc.rest).code, 350);
        }
        ASSERT_EQ(c.command("RETR f.txt").code, 150);
        EXPECT_EQ(ftpserver::testing::readAll(data), tc.want);
        EXPECT_EQ(c.reply().code, 226);
        const auto downloads = api::GetActivityLog("alice", "download", 500);
        // Read straight after the 226 without waiting, so a record written later than the reply
        // would fail here.
        ASSERT_EQ(downloads.size(), ++recorded);
        EXPECT_EQ(downloads.front().Path, "/f.txt");
        // The newest record comes first, and its size is the bytes sent, not the file's length:
        // REST 4 on ten bytes records 6.
        EXPECT_EQ(downloads.front().Size, static_cast<int64_t>(std::string_view(tc.want).size()));
    }
}

TEST_F(PluginsTest, OperationsNeedASignedInSession) {
    const ftpserver::testing::TempDir dir;
    Driver driver(oneAccount(dir.path), 0, "ftp");
    // A context that never went through a sign-in: it has no remote address, and each operation
    // must refuse it.
    ftpserver::Context ctx;
    EXPECT_EQ(remoteIPOf(ctx), "");
    EXPECT_EQ(driver.MakeDir(ctx, "/x").message(), "not logged in");
    EXPECT_EQ(driver.Stat(ctx, "/").error().message(), "not logged in");
    // The refusal has to come before any work on disk, so the folder must not exist.
    EXPECT_FALSE(fs::exists(dir.path / "x"));
}

// Without a connection the context yields no host to count failures against. Even with a protector
// created with 1, three wrong passwords leave the right one accepted and the name unblocked.
TEST_F(PluginsTest, PasswordCheckWithoutAKnownHostCountsNothing) {
    const ftpserver::testing::TempDir dir;
    auto bfp = std::make_shared<security::BruteForceProtector>(1, 5);
    FTPAuth check(oneAccount(dir.path), bfp, "ftp");
    ftpserver::Context ctx;
    ctx.Ctx = base::Context::background();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check.CheckPasswd(ctx, "alice", "wrong"), false);
    EXPECT_EQ(check.CheckPasswd(ctx, "alice", "secret"), true);
    EXPECT_FALSE(bfp->IsBlocked("alice", "").Blocked);
}

// The reply to USER alice and PASS `password` on a fresh connection.
int signInReply(int port, const std::string& password) {
    RawClient c("127.0.0.1", port);
    c.reply();
    EXPECT_EQ(c.command("USER alice").code, 331);
    // 230 means signed in, 530 refused, and 550 that the check itself ended in an error.
    return c.command("PASS " + password).code;
}

// A sign-in repeated with the same password needs no password-check slot;
// whatever changed since about the account or the address counts at once.
TEST_F(PluginsTest, RepeatedSignInsAreRememberedUntilTheAccountChanges) {
    const struct {
        const char* name;
        std::function<void(auth::UserManager&, int port)> change;
        int reply;  // to the remembered password afterwards
    } cases[] = {
        {"locked", [](auth::UserManager& m, int) { ASSERT_FALSE(m.SetLocked("alice", true)); }, 530},
        {"password changed", [](auth::UserManager& m, int) { ASSERT_FALSE(m.SetPassword("alice", "other")); }, 530},
        {"protocol removed",
         [](auth::UserManager& m, int) {
             // This is a copy, so the new protocol list takes effect only through UpdateAccount.
             // The server signs in as "ftp", which the list no longer holds.
             auto a = *m.GetAccount("alice");
             a.Protocols = {"sftp"};
             ASSERT_FALSE(m.UpdateAccount(a));
         },
         530},
        // The check itself is refused ("Checking password error").
        {"blocked after wrong passwords",
         [](auth::UserManager&, int port) {
             // Three failures match the 3 given to the protector below; after them even the
             // correct password is turned away.
             for (int i = 0; i < 3; ++i) EXPECT_EQ(signInReply(port, "wrong"), 530);
         },
         550},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets its own accounts, protector and server, so neither a block nor a
        // remembered sign-in carries over to the next.
        std::shared_ptr<auth::UserManager> mgr;
        ServerFixture server([&](ftpserver::Options& o) {
            mgr = oneAccount(std::dynamic_pointer_cast<ftpserver::testing::FolderDriver>(o.Driver)->real("/"));
            o.Driver = std::make_shared<Driver>(mgr, 0, "ftp");
            o.Auth = std::make_shared<FTPAuth>(mgr, std::make_shared<security::BruteForceProtector>(3, 5), "ftp");
        });
        // This first sign-in goes through the full password check and is what makes the later one
        // a repeat.
        ASSERT_EQ(signInReply(server.port, "secret"), 230);
        // With every slot taken, only a remembered sign-in gets through.
        const int slots = security::AuthSlotCapacity();
        // With a wait of zero, each slot must be free at once. A slot still held from elsewhere
        // fails the test here instead of stalling it.
        for (int i = 0; i < slots; ++i) ASSERT_TRUE(security::AcquireAuthSlot(nullptr, std::chrono::seconds(0)));
        EXPECT_EQ(signInReply(server.port, "secret"), 230);
        // The slots must be given back before the change, since the sign-ins that follow may need
        // a full password check again.
        for (int i = 0; i < slots; ++i) security::ReleaseAuthSlot();

        // An ASSERT inside a change ends only that lambda, so the sign-in below still runs after a
        // failed change.
        tc.change(*mgr, server.port);
        EXPECT_EQ(signInReply(server.port, "secret"), tc.reply);
    }
}

TEST_F(PluginsTest, LoginNotification) {
    // A sign-in counts as successful only when the password was accepted and no error came with
    // it. The last row has an accepted password but a blocked address, and must be reported as
    // failed.
    const struct {
        bool accepted;
        base::Error err;
        bool success;
        const char* recorded;
    } cases[] = {
        {true, {}, true, "login"},
        {false, {}, false, "login_failed"},
        {true, base::Error("ip blocked"), false, "login_failed"},
    };
    for (const auto& tc : cases) {
        ftpserver::Context ctx;
        std::vector<std::tuple<std::string, std::string, bool>> calls;
        Notifier withHook("ftps", [&](std::string_view addr, std::string_view user, bool success) {
            // The hook receives views, so the values are copied into strings that can be examined
            // after the call has returned.
            calls.emplace_back(addr, user, success);
        });
        withHook.AfterUserLogin(ctx, "alice", "pw", tc.accepted, tc.err);
        ASSERT_EQ(calls.size(), 1u);
        // The address is empty because the context has no connection behind it.
        EXPECT_EQ(calls[0], std::make_tuple(std::string(), std::string("alice"), tc.success));

        // Without a hook the sign-in is only recorded.
        api::ResetActivityLog();
        Notifier plain("ftps", nullptr);
        plain.AfterUserLogin(ctx, "alice", "pw", tc.accepted, tc.err);
        const auto records = api::GetActivityLog("alice", tc.recorded, 10);
        // The log was emptied just before, so this single record can only come from the notifier
        // without a hook.
        ASSERT_EQ(records.size(), 1u) << tc.recorded;
        EXPECT_EQ(records[0].Protocol, "ftps");
    }
}

}  // namespace
}  // namespace tessaline::ftp
