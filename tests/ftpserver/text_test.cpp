// Command lines, client paths, listing formats and the parameters of REST,
// PORT, EPRT, LPRT and the passive range.
#include <gtest/gtest.h>
#include <time.h>

#include <limits>

#include "base/log.hpp"
#include "ftpserver/logger.hpp"
#include "ftpserver/ratelimit.hpp"
#include "ftpserver/text.hpp"

namespace tessaline::ftpserver {
namespace {

TEST(ParseLine, SplitsAtTheFirstSpaceAndKeepsTheRest) {
    struct Case {
        const char* line;
        const char* command;
        const char* param;
    } cases[] = {
        {"NOOP\r\n", "NOOP", ""},
        {"USER  alice\r\n", "USER", " alice"},
        {"STOR my file.txt\n", "STOR", "my file.txt"},
        {"\r\nLIST -la\r\n\r\n", "LIST", "-la"},
        {"CWD \r\n", "CWD", ""},
    };
    for (const auto& tc : cases) {
        const CommandLine got = parseLine(tc.line);
        EXPECT_EQ(got.command, tc.command) << tc.line;
        EXPECT_EQ(got.param, tc.param) << tc.line;
    }
}

TEST(BuildPath, ResolvesAgainstTheCurrentDirectory) {
    struct Case {
        const char* cur;
        const char* param;
        const char* want;
    } cases[] = {
        {"/", "", "/"},
        {"/a/b", "", "/a/b"},
        {"/a/b", "-a", "/a/b"},
        {"/a", "c", "/a/c"},
        {"/a", "/x/y/", "/x/y"},
        {"/", "..", "/"},
        {"/", "../../etc", "/etc"},
        {"/a/b", "..", "/a"},
        {"/a", "c\\d\\..\\e", "/a/c/e"},
        {"/a", "./c//d/.", "/a/c/d"},
        {"/a", "\\root", "/a/root"},
    };
    for (const auto& tc : cases) EXPECT_EQ(buildPath(tc.cur, tc.param), tc.want) << tc.cur << " + " << tc.param;
}

TEST(StripListOptions, DropsLeadingDashWords) {
    EXPECT_EQ(stripListOptions("-la"), "");
    EXPECT_EQ(stripListOptions("-l -a"), "");
    EXPECT_EQ(stripListOptions("-al /dir"), "/dir");
    EXPECT_EQ(stripListOptions("dir -l"), "dir -l");
    EXPECT_EQ(stripListOptions("my file"), "my file");
}

base::TimePoint localTime(int year, int month, int day, int hour, int minute) {
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return base::TimePoint(std::chrono::seconds(mktime(&parts)));
}

TEST(DetailedListing, FormatsLikeLsWithTimeOrYear) {
    const base::TimePoint now = localTime(2026, 6, 15, 12, 0);
    ListEntry file{{"notes.txt", 1234, 0777, localTime(2026, 1, 5, 14, 3), false}, "tessaline", "tessaline"};
    EXPECT_EQ(detailedLine(file, now), "-rwxrwxrwx 1 tessaline tessaline         1234 Jan  5 14:03 notes.txt\r\n");

    ListEntry old{{"archive", 0, 0750, localTime(2024, 11, 20, 8, 0), true}, "o", "g"};
    EXPECT_EQ(detailedLine(old, now), "drwxr-x--- 1 o g            0 Nov 20  2024 archive\r\n");

    // Sizes of 10^12 bytes and more widen the column instead of losing digits.
    ListEntry big{{"disk.img", 1234567890123, 0640, localTime(2026, 6, 1, 9, 30), false}, "o", "g"};
    EXPECT_EQ(detailedLine(big, now), "-rw-r----- 1 o g 1234567890123 Jun  1 09:30 disk.img\r\n");
    ListEntry edge{{"e", 999999999999, 0644, localTime(2026, 6, 1, 9, 30), false}, "o", "g"};
    EXPECT_EQ(detailedLine(edge, now), "-rw-r--r-- 1 o g 999999999999 Jun  1 09:30 e\r\n");
}

TEST(MachineListing, EntryAndModifyTime) {
    FileInfo f{"a b.txt", 42, 0644, localTime(2026, 3, 4, 5, 6) + std::chrono::seconds(7), false};
    EXPECT_EQ(machineEntry(f), "Type=file;Modify=20260304050607;Size=42; a b.txt");
    FileInfo d{"sub", 4096, 0755, localTime(2025, 12, 31, 23, 59), true};
    EXPECT_EQ(machineEntry(d), "Type=dir;Modify=20251231235900;Size=4096; sub");
}

TEST(RestOffset, ParsesSignedSixtyFourBitNumbers) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* param;
        int64_t value;
        bool ok;
    } cases[] = {
        {"100", 100, true},
        {"+7", 7, true},
        {"-5", -5, true},
        {"0", 0, true},
        {"9223372036854775807", kMax, true},
        {"-9223372036854775808", kMin, true},
        {"9223372036854775808", kMax, false},
        {"-9223372036854775809", kMin, false},
        {"abc", 0, false},
        {"12abc", 0, false},
        {"", 0, false},
        {"-", 0, false},
    };
    for (const auto& tc : cases) {
        const RestOffset got = parseRestOffset(tc.param);
        EXPECT_EQ(got.value, tc.value) << tc.param;
        EXPECT_EQ(got.ok, tc.ok) << tc.param;
    }
}

TEST(ActiveTargets, ParseOrRefuseWithTheirReplies) {
    struct Case {
        ActiveTarget got;
        const char* host;
        int port;
        int code;
        const char* reply;
    } cases[] = {
        {parsePORT("127,0,0,1,4,1"), "127.0.0.1", 1025, 0, ""},
        {parsePORT(" 10, 0, 0, 2 ,0,80"), "10.0.0.2", 80, 0, ""},
        {parsePORT("127,0,0,1,4"), "", 0, 501, "Syntax error in parameters"},
        {parsePORT("127,0,0,256,4,1"), "", 0, 501, "Syntax error in parameters"},
        {parsePORT("127,0,0,1,4,x"), "", 0, 501, "Syntax error in parameters"},
        {parseEPRT("|1|127.0.0.1|6275|"), "127.0.0.1", 6275, 0, ""},
        {parseEPRT("!2!::1!6275!"), "::1", 6275, 0, ""},
        {parseEPRT("|3|127.0.0.1|6275|"), "", 0, 522, "Network protocol not supported, use (1,2)"},
        {parseEPRT("|1|127.0.0.1|port|"), "", 0, 501, "Syntax error in parameters"},
        {parseEPRT("|1|"), "", 0, 501, "Syntax error in parameters"},
        {parseEPRT("|1|127.0.0.1"), "", 0, 501, "Syntax error in parameters"},
        {parseLPRT("4,4,127,0,0,1,2,4,1"), "127.0.0.1", 1025, 0, ""},
        {parseLPRT("6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,4,1"), "", 0, 522, "Network protocol not supported, use 4"},
        {parseLPRT("4,16,127,0,0,1,2,4,1"), "", 0, 522, "Network IP length not supported, use 4"},
        {parseLPRT("4,x,127,0,0,1,2,4,1"), "", 0, 522, "Network protocol not supported, use 4"},
        {parseLPRT("4,4,127,0,0,1,3,4,1"), "", 0, 501, "Syntax error in parameters"},
        {parseLPRT("4,4,127,0,0,1,2,4"), "", 0, 501, "Syntax error in parameters"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& tc = cases[i];
        EXPECT_EQ(tc.got.code, tc.code) << i;
        EXPECT_EQ(tc.got.reply, tc.reply) << i;
        if (tc.code == 0) {
            EXPECT_EQ(tc.got.host, tc.host) << i;
            EXPECT_EQ(tc.got.port, tc.port) << i;
        }
    }
}

TEST(PassivePort, ReadsTheRangeOption) {
    EXPECT_EQ(passivePort(""), 0);
    EXPECT_EQ(passivePort("50000"), 50000);
    EXPECT_EQ(passivePort(" 2121 "), 2121);
    EXPECT_EQ(passivePort("70000"), 0);
    EXPECT_EQ(passivePort("50000-50000"), 50000);
    EXPECT_EQ(passivePort("50010-50000"), 0);
    EXPECT_EQ(passivePort("0-10"), 0);
    EXPECT_EQ(passivePort("1-2-3"), 0);
    for (int i = 0; i < 50; ++i) {
        const int p = passivePort("50000-50003");
        EXPECT_GE(p, 50000);
        EXPECT_LE(p, 50003);
    }
}

TEST(RateLimiter, HoldsTransfersToTheRateSinceStart) {
    const auto start = RateLimiter::Clock::time_point(std::chrono::seconds(1000));
    RateLimiter limited(1000, start);
    // 500 bytes at once are half a second ahead of the rate.
    EXPECT_EQ(limited.Reserve(500, start), std::chrono::milliseconds(500));
    // Later on, the count so far is what matters.
    EXPECT_EQ(limited.Reserve(500, start + std::chrono::milliseconds(400)), std::chrono::milliseconds(600));
    EXPECT_EQ(limited.Reserve(0, start + std::chrono::seconds(5)), RateLimiter::Clock::duration::zero());

    RateLimiter unlimited(0, start);
    EXPECT_EQ(unlimited.Reserve(1 << 30, start), RateLimiter::Clock::duration::zero());
}

TEST(StdLogger, WritesProtocolLinesToTheProcessLogWithoutPasswords) {
    base::CapturedLog captured;
    StdLogger log;
    log.Print("abc", "Connection Established");
    log.PrintCommand("abc", "pass", "hunter2");
    log.PrintCommand("abc", "ACCT", "secret");
    log.PrintCommand("abc", "user", "bob \"x\"");
    log.PrintResponse("abc", 230, "Password ok, continue");
    log.Printf("", "%s listening on %d", "FTP", 2121);
    EXPECT_EQ(captured.messages(), (std::vector<std::string>{
                                       "abc  Connection Established",
                                       "abc > PASS ****",
                                       "abc > ACCT ****",
                                       "abc > user \"bob \\\"x\\\"\"",
                                       "abc < 230 Password ok, continue",
                                       "  FTP listening on 2121",
                                   }));
}

}  // namespace
}  // namespace tessaline::ftpserver
