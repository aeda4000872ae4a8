#include "security/refusal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log.hpp"

namespace tessaline::security {
namespace {

using std::chrono::seconds;

class Refusals : public ::testing::Test {
protected:
    base::TimePoint now = base::TimePoint(std::chrono::hours(24 * 365 * 50));
    RefusalLog refusals{[this] { return now; }};
    std::vector<std::string> hookCalls;
    base::CapturedLog captured;

    void SetUp() override {
        refusals.SetHook([this](const std::string& protocol, const std::string& address, const std::string& reason) {
            hookCalls.push_back(protocol + "|" + address + "|" + reason);
        });
    }
};

TEST_F(Refusals, OncePerMinutePerProtocolAddressAndReason) {
    for (int i = 0; i < 10; ++i) refusals.Log("FTP", "10.0.0.9", kRefusedTooMany);
    refusals.Log("FTP", "10.0.0.9", kRefusedAddress);
    refusals.Log("SFTP", "10.0.0.9", kRefusedTooMany);
    refusals.Log("FTP", "10.0.0.8", kRefusedTooMany);
    EXPECT_EQ(captured.messages(),
              (std::vector<std::string>{"[WARN] FTP connection from 10.0.0.9 refused: too many connections",
                                        "[WARN] FTP connection from 10.0.0.9 refused: this address is not allowed",
                                        "[WARN] SFTP connection from 10.0.0.9 refused: too many connections",
                                        "[WARN] FTP connection from 10.0.0.8 refused: too many connections"}));
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"FTP|10.0.0.9|too many connections",
                                                   "FTP|10.0.0.9|this address is not allowed",
                                                   "SFTP|10.0.0.9|too many connections",
                                                   "FTP|10.0.0.8|too many connections"}));

    hookCalls.clear();
    now += seconds(59);
    refusals.Log("FTP", "10.0.0.9", kRefusedTooMany);
    EXPECT_TRUE(hookCalls.empty());
    now += seconds(1);
    refusals.Log("FTP", "10.0.0.9", kRefusedTooMany);
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"FTP|10.0.0.9|too many connections"}));
}

TEST_F(Refusals, MemoryIsEmptiedWhenFull) {
    for (std::size_t i = 0; i <= RefusalLog::kMaxKeys; ++i) refusals.Log("API", "key-" + std::to_string(i), "r");
    refusals.Log("API", "key-0", "r");
    EXPECT_EQ(hookCalls.size(), RefusalLog::kMaxKeys + 1);  // the memory still held key-0
    refusals.Log("API", "one-more", "r");                   // over the bound: forget everything
    refusals.Log("API", "key-0", "r");
    EXPECT_EQ(hookCalls.size(), RefusalLog::kMaxKeys + 3);
}

TEST_F(Refusals, RemovedHookIsNotCalled) {
    refusals.SetHook({});
    refusals.Log("FTPS", "10.0.0.1", kRefusedAddress);
    EXPECT_TRUE(hookCalls.empty());
    EXPECT_TRUE(captured.contains("[WARN] FTPS connection from 10.0.0.1 refused: this address is not allowed"));
}

TEST(ProcessRefusals, LogRefusalCallsTheInstalledHook) {
    base::CapturedLog captured;
    std::vector<std::string> calls;
    SetRefusalHook([&](const std::string& protocol, const std::string& address, const std::string& reason) {
        calls.push_back(protocol + " " + address + " " + reason);
    });
    LogRefusal("SFTP", "198.51.100.77", kRefusedAddress);
    SetRefusalHook(nullptr);
    LogRefusal("SFTP", "198.51.100.78", kRefusedAddress);
    EXPECT_EQ(calls, (std::vector<std::string>{"SFTP 198.51.100.77 this address is not allowed"}));
    EXPECT_TRUE(captured.contains("[WARN] SFTP connection from 198.51.100.78 refused: this address is not allowed"));
}

}  // namespace
}  // namespace tessaline::security
