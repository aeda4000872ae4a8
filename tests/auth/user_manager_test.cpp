#include "auth/user_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "base/log.hpp"

namespace tessaline::auth {
namespace {

constexpr const char* kPassword = "correct horse";

// One hash shared by the whole file: each bcrypt run costs tens of ms.
const std::string& passwordHash() {
    static const std::string hash = HashPassword(kPassword).value();
    return hash;
}

Account account(std::string user, std::string pass) {
    Account a;
    a.User = std::move(user);
    a.Pass = std::move(pass);
    a.Home = "/srv/" + a.User;
    return a;
}

// Runs `signIn` and returns how many bcrypt comparisons it cost.
template <typename F>
uint64_t comparisonsDuring(F&& signIn) {
    const uint64_t before = bcryptComparisonCount();
    signIn();
    return bcryptComparisonCount() - before;
}

TEST(NewUserManager, SkipsNamesCollidingAfterNormalization) {
    base::CapturedLog log;
    auto store = NewUserManager({account("Bob", passwordHash()), account("bob ", "x"), account("carol", ""),
                                 account("BOB.", "y"), account("Carol", "")});
    std::vector<std::string> names;
    for (const auto& a : store->ListAccounts()) names.push_back(a.User);
    EXPECT_EQ(names, (std::vector<std::string>{"Bob", "carol"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  R"([WARN] Account "bob " ignored: it collides with "Bob" after normalization)",
                                  R"([WARN] Account "BOB." ignored: it collides with "Bob" after normalization)",
                                  R"([WARN] Account "Carol" ignored: it collides with "carol" after normalization)",
                              }));
    EXPECT_EQ(store->GetAccount("Bob")->Pass, passwordHash());
}

TEST(UserManager, NamesAreUniqueWhenNormalizedButLookedUpExactly) {
    UserManager store({account("Alice", passwordHash())});
    for (const char* name : {"alice", "ALICE"}) {
        auto err = store.AddAccount(account(name, passwordHash()));
        EXPECT_EQ(err.message(), std::string("user ") + name + " exists");
    }
    EXPECT_FALSE(store.GetAccount("alice"));
    auto signIn = store.Authenticate("alice", kPassword);
    ASSERT_FALSE(signIn);
    EXPECT_EQ(signIn.error().message(), "invalid credentials");
    EXPECT_TRUE(store.Authenticate("Alice", kPassword));
}

TEST(UserManager, AddAccountValidatesAndHashes) {
    UserManager store({});
    EXPECT_EQ(store.AddAccount(account("-bad", "pw")).message(),
              "invalid username \"-bad\": use 1-64 chars of letters, digits, '.', '_', '@', '-' (ending in a letter or "
              "digit)");
    EXPECT_EQ(store.AddAccount(account("long", std::string(73, 'p'))).message(),
              "failed to hash password: password is too long: at most 72 bytes");
    EXPECT_FALSE(store.GetAccount("long"));

    // A plain password is stored hashed; the store sets no minimum length.
    ASSERT_TRUE(store.AddAccount(account("dave", "pw")).ok());
    const std::string stored = store.GetAccount("dave")->Pass;
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_TRUE(VerifyPassword(stored, "pw"));
    // A hash is kept as it is; an empty password too.
    ASSERT_TRUE(store.AddAccount(account("erin", passwordHash())).ok());
    EXPECT_EQ(store.GetAccount("erin")->Pass, passwordHash());
    ASSERT_TRUE(store.AddAccount(account("frank", "")).ok());
    EXPECT_EQ(store.GetAccount("frank")->Pass, "");
}

TEST(UserManager, EditingOperations) {
    UserManager store({account("gina", passwordHash())});

    Account changed = account("gina", "");
    changed.Groups = {"staff"};
    ASSERT_TRUE(store.UpdateAccount(changed).ok());
    EXPECT_EQ(store.GetAccount("gina")->Pass, "");  // replaced, password included
    EXPECT_EQ(store.GetAccount("gina")->Groups, std::vector<std::string>{"staff"});

    ASSERT_TRUE(store.SetPassword("gina", passwordHash()).ok());
    EXPECT_EQ(store.GetAccount("gina")->Pass, passwordHash());
    ASSERT_TRUE(store.SetLocked("gina", true).ok());
    EXPECT_TRUE(store.GetAccount("gina")->Locked);

    EXPECT_EQ(store.UpdateAccount(account("nobody", "")).message(), "user nobody not found");
    EXPECT_EQ(store.SetPassword("nobody", "").message(), "user nobody not found");
    EXPECT_EQ(store.SetLocked("nobody", true).message(), "user nobody not found");
    EXPECT_EQ(store.DeleteAccount("Gina").message(), "user Gina not found");
    ASSERT_TRUE(store.DeleteAccount("gina").ok());
    EXPECT_FALSE(store.GetAccount("gina"));
}

TEST(UserManager, HandsOutSortedCopies) {
    UserManager store({account("bob", ""), account("Zed", ""), account("carol", ""), account("Alice", "")});
    std::vector<Account> list = store.ListAccounts();
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a.User);
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Zed", "bob", "carol"}));

    list[0].Groups.push_back("intruders");
    list[0].Locked = true;
    auto got = store.GetAccount("Alice");
    got->Home = "/elsewhere";
    EXPECT_TRUE(store.GetAccount("Alice")->Groups.empty());
    EXPECT_FALSE(store.GetAccount("Alice")->Locked);
    EXPECT_EQ(store.GetAccount("Alice")->Home, "/srv/Alice");
}

TEST(Authenticate, EveryAttemptCostsOneBcryptComparison) {
    UserManager store({account("hana", passwordHash()), account("ivan", "")});
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        bool succeeds;
    };
    const Case cases[] = {
        {"right password", "hana", kPassword, true},
        {"wrong password", "hana", "wrong", false},
        {"unknown user", "nobody", kPassword, false},
        {"empty password, known user", "hana", "", false},
        {"empty password, unknown user", "nobody", "", false},
        {"empty password, account without password", "ivan", "", false},
    };
    for (const auto& c : cases) {
        base::Result<Account> got;
        EXPECT_EQ(comparisonsDuring([&] { got = store.Authenticate(c.user, c.password); }), 1u) << c.what;
        EXPECT_EQ(got.has_value(), c.succeeds) << c.what;
        if (!c.succeeds) {
            EXPECT_EQ(got.error().message(), "invalid credentials") << c.what;
            EXPECT_TRUE(got.error().is(kInvalidCredentials)) << c.what;
        }
    }
}

TEST(Authenticate, LockedAccountIsRevealedOnlyWithTheRightPassword) {
    Account locked = account("jack", passwordHash());
    locked.Locked = true;
    UserManager store({locked});

    auto right = store.Authenticate("jack", kPassword);
    ASSERT_FALSE(right);
    EXPECT_EQ(right.error().message(), "account locked");
    EXPECT_TRUE(right.error().is(kAccountLocked));

    auto wrong = store.Authenticate("jack", "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid credentials");
}

TEST(AuthenticateProtocol, RefusedProtocolIsItsOwnError) {
    Account sftpOnly = account("kim", passwordHash());
    sftpOnly.Protocols = {"sftp"};
    UserManager store({sftpOnly});

    auto refused = store.AuthenticateProtocol("kim", kPassword, "ftp");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "protocol not allowed for this account");
    EXPECT_TRUE(refused.error().is(kProtocolNotAllowed));
    EXPECT_FALSE(refused.error().is(kInvalidCredentials));

    auto wrong = store.AuthenticateProtocol("kim", "wrong", "ftp");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(kInvalidCredentials));

    auto allowed = store.AuthenticateProtocol("kim", kPassword, "SFTP");
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(allowed->User, "kim");
}

TEST(Authenticate, UpgradesAPlainPasswordAfterSignIn) {
    UserManager store({account("lena", "plain-pw")});
    EXPECT_FALSE(store.Authenticate("lena", "plain-pw-wrong"));
    EXPECT_EQ(store.GetAccount("lena")->Pass, "plain-pw");

    auto signedIn = store.Authenticate("lena", "plain-pw");
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    const std::string stored = store.GetAccount("lena")->Pass;
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_EQ(signedIn->Pass, stored);
    EXPECT_TRUE(VerifyPassword(stored, "plain-pw"));
}

TEST(Authenticate, UpgradeDoesNotOverwriteAPasswordChangedMeanwhile) {
    UserManager store({account("mia", "old-plain"), account("noah", "other-plain")});
    // Between hashing and storing, an administrator changes mia's password.
    store.setBeforeUpgradeStoredHook([&](const std::string& user) {
        if (user == "mia") {
            ASSERT_TRUE(store.SetPassword("mia", passwordHash()).ok());
        }
    });
    auto signedIn = store.Authenticate("mia", "old-plain");
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    EXPECT_EQ(store.GetAccount("mia")->Pass, passwordHash());
    EXPECT_EQ(store.GetAccount("noah")->Pass, "other-plain");
}

TEST(MigratePasswords, HashesPlainPasswordsThatAreStillUnchanged) {
    UserManager store({
        account("olga", "plain-one"),
        account("paul", "plain-two"),
        account("quinn", passwordHash()),
        account("rosa", ""),
        account("sam", std::string(80, 's')),  // too long to hash: stays plain
    });
    store.setBeforeUpgradeStoredHook([&](const std::string& user) {
        if (user == "paul") {
            ASSERT_TRUE(store.SetPassword("paul", "").ok());
        }
    });
    EXPECT_EQ(store.MigratePasswords(), 1);

    const std::string olga = store.GetAccount("olga")->Pass;
    EXPECT_TRUE(IsPasswordHash(olga));
    EXPECT_TRUE(VerifyPassword(olga, "plain-one"));
    EXPECT_EQ(store.GetAccount("paul")->Pass, "");
    EXPECT_EQ(store.GetAccount("quinn")->Pass, passwordHash());
    EXPECT_EQ(store.GetAccount("rosa")->Pass, "");
    EXPECT_EQ(store.GetAccount("sam")->Pass, std::string(80, 's'));
}

TEST(MigratePasswords, NothingToDo) {
    UserManager store({account("tina", passwordHash()), account("uma", "")});
    EXPECT_EQ(store.MigratePasswords(), 0);
    EXPECT_EQ(store.GetAccount("tina")->Pass, passwordHash());
}

}  // namespace
}  // namespace tessaline::auth
