// The SFTP password check: the order of its checks, what each refusal says
// and records, and which failures count as wrong passwords.
#include "server/sftp_auth.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api/activity.hpp"
#include "base/log.hpp"
#include "security/authslots.hpp"
#include "security/ipfilter.hpp"

namespace tessaline::server {
namespace {

using namespace std::chrono_literals;

class SftpPasswordCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auth::Account alice;
        alice.User = "alice";
        alice.Pass = "right";
        alice.Perm = {true, true, true, true};
        alice.Home = "/nonexistent/alice";
        auth::Account ftpOnly = alice;
        ftpOnly.User = "carol";
        ftpOnly.Protocols = {"ftp"};
        mgr_ = auth::NewUserManager({alice, ftpOnly});
        api::SetAuditSink([this](const api::ActivityRecord& r) {
            std::lock_guard lock(mu_);
            records_.push_back(r.Type + " " + r.User);
        });
    }
    void TearDown() override {
        api::SetAuditSink({});
        security::SetIPBlacklist({});
    }

    base::Error check(const std::string& user, const std::string& password) {
        return sftpPasswordCheck(user, password, "192.0.2.9", *mgr_, signIns_, protector_.get(), 5s,
                                 base::Context::background());
    }
    std::vector<std::string> records() {
        std::lock_guard lock(mu_);
        return std::exchange(records_, {});
    }

    std::shared_ptr<auth::UserManager> mgr_;
    auth::SignInCache signIns_;
    std::shared_ptr<security::BruteForceProtector> protector_ = security::NewBruteForceProtector(2, 10);
    std::mutex mu_;
    std::vector<std::string> records_;
};

TEST_F(SftpPasswordCheck, AcceptsTheRightPassword) {
    EXPECT_FALSE(check("alice", "right"));
    EXPECT_EQ(check("alice", "wrong").message(), "invalid credentials");
    EXPECT_EQ(check("nobody", "right").message(), "invalid credentials");
    EXPECT_EQ(records(), (std::vector<std::string>{"login_failed alice", "login_failed nobody"}));
}

TEST_F(SftpPasswordCheck, BlocksAfterRepeatedWrongPasswordsEvenTheRightOne) {
    EXPECT_EQ(check("alice", "wrong").message(), "invalid credentials");
    // A right password forgets the name's strikes.
    EXPECT_FALSE(check("alice", "right"));
    EXPECT_EQ(check("alice", "wrong").message(), "invalid credentials");
    EXPECT_FALSE(protector_->IsBlocked("alice", "192.0.2.9").Blocked);
    EXPECT_EQ(check("alice", "wrong").message(), "invalid credentials");
    EXPECT_TRUE(protector_->IsBlocked("alice", "192.0.2.9").Blocked);
    EXPECT_EQ(check("alice", "right").message(), "temporarily blocked");
    EXPECT_EQ(records(), std::vector<std::string>(4, "login_failed alice"));
}

TEST_F(SftpPasswordCheck, AnAccountWithoutSftpIsRefusedWithoutAStrike) {
    base::CapturedLog log;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check("carol", "right").message(), "invalid credentials");
    EXPECT_FALSE(protector_->IsBlocked("carol", "192.0.2.9").Blocked);
    EXPECT_TRUE(log.contains("[WARN] SFTP login refused: account \"carol\" may not use SFTP"));
    EXPECT_EQ(records(), std::vector<std::string>(4, "login_failed carol"));
}

TEST_F(SftpPasswordCheck, ABlockedAddressIsRefusedFirstAndNotRecorded) {
    auto nets = security::MakeIPNets({"192.0.2.0/24"});
    ASSERT_TRUE(nets);
    security::SetIPBlacklist(*nets);
    EXPECT_EQ(check("alice", "right").message(), "ip blocked");
    EXPECT_EQ(check("alice", "wrong").message(), "ip blocked");
    EXPECT_FALSE(protector_->IsBlocked("alice", "192.0.2.9").Blocked);
    EXPECT_TRUE(records().empty());
}

TEST_F(SftpPasswordCheck, WithoutAFreeSlotTheServerIsBusy) {
    const int capacity = security::AuthSlotCapacity();
    for (int i = 0; i < capacity; ++i) ASSERT_TRUE(security::AcquireAuthSlot(nullptr, 0ns));
    base::Error busy = sftpPasswordCheck("alice", "right", "192.0.2.9", *mgr_, signIns_, protector_.get(), 1ms,
                                         base::Context::background());
    for (int i = 0; i < capacity; ++i) security::ReleaseAuthSlot();
    EXPECT_EQ(busy.message(), "server busy");
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(check("alice", "right"));
}

TEST_F(SftpPasswordCheck, ARememberedSignInNeedsNoSlotUntilTheAccountIsLocked) {
    EXPECT_FALSE(check("alice", "right"));
    const int capacity = security::AuthSlotCapacity();
    for (int i = 0; i < capacity; ++i) ASSERT_TRUE(security::AcquireAuthSlot(nullptr, 0ns));
    base::Error again = sftpPasswordCheck("alice", "right", "192.0.2.9", *mgr_, signIns_, protector_.get(), 1ms,
                                          base::Context::background());
    for (int i = 0; i < capacity; ++i) security::ReleaseAuthSlot();
    EXPECT_FALSE(again) << again.message();
    ASSERT_FALSE(mgr_->SetLocked("alice", true));
    EXPECT_EQ(check("alice", "right").message(), "invalid credentials");
}

TEST_F(SftpPasswordCheck, WorksWithoutAProtector) {
    protector_.reset();
    EXPECT_EQ(check("alice", "wrong").message(), "invalid credentials");
    EXPECT_FALSE(check("alice", "right"));
}

}  // namespace
}  // namespace tessaline::server
