#include "filesystem/sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaline::filesystem {
namespace {

constexpr char kTraversal[] = "path traversal detected and blocked";
constexpr char kReserved[] = "names starting with .tessaline-upload- are reserved";
constexpr char kTrailing[] = "names ending in a dot or a space are not allowed";
constexpr char kDevice[] = "reserved Windows device names are not allowed";

TEST(ResolvePath, MapsClientPathsInsideTheHome) {
    struct Case {
        std::string client;
        std::string want;
    };
    const Case cases[] = {
        {"/", "."},
        {"", "."},
        {".", "."},
        {"\\", "."},
        {"//\\\\./", "."},
        {"/a//b/", "a/b"},
        {"a\\b/c\\\\d", "a/b/c/d"},
        {"\\a\\.\\b\\", "a/b"},
        {"a/./././b", "a/b"},
        {"a/b/../c", "a/c"},
        {"a/b/..", "a"},
        {"a/..", "."},
        {"/../../etc/passwd", "etc/passwd"},  // a rooted path cannot climb above its top
        {"\\..\\x", "x"},
        {"..a/b..c", "..a/b..c"},
        {"...x", "...x"},
        {"données/été 2024.txt", "données/été 2024.txt"},
        {"日本語/ファイル", "日本語/ファイル"},
        {"COM10", "COM10"},
        {"LPT0.txt", "LPT0.txt"},
        {"console", "console"},
        {"nul1", "nul1"},
        {"x.tessaline-upload-1", "x.tessaline-upload-1"},
        {".tessaline-uploa", ".tessaline-uploa"},
        {std::string(300, 'n'), std::string(300, 'n')},
    };
    for (const auto& c : cases) {
        auto got = resolvePath(c.client);
        ASSERT_TRUE(got) << "\"" << c.client << "\": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.client;
    }
}

TEST(ResolvePath, RefusesWithTheFirstRuleThatFails) {
    struct Case {
        std::string client;
        std::string error;
    };
    const Case cases[] = {
        {"..", kTraversal},
        {"../x", kTraversal},
        {"a/../../b", kTraversal},
        {"a\\..\\..\\b", kTraversal},
        {"a/b/../../../c", kTraversal},
        {"C:/x", kTraversal},
        {"c:", kTraversal},
        {"a:b", kTraversal},
        {"x/file.txt:stream", kTraversal},
        {"NUL", kTraversal},
        {"sub/Com3", kTraversal},
        {"conin$", kTraversal},
        {"Lpt9/x", kTraversal},
        {"COM\xC2\xB9", kTraversal},
        {"lpt\xC2\xB3", kTraversal},
        // The local-path test runs over the whole path before the others.
        {".tessaline-upload-0123456789abcdef/NUL", kTraversal},
        {".tessaline-upload-0123456789abcdef", kReserved},
        {"sub/.TESSALINE-Upload-x", kReserved},
        {"a./.Tessaline-upload-", kReserved},  // checked over every component first
        {".tessaline-upload-x/nul.txt", kReserved},
        {"a.", kTrailing},
        {"a /b", kTrailing},
        {"dir/...", kTrailing},
        {"ok/name. /nul.txt", kTrailing},  // the first failing component decides
        {"nul.txt", kDevice},
        {"sub/AUX.tar.gz", kDevice},
        {"LPT1 .txt", kDevice},
        {"con .x/a.", kDevice},
    };
    for (const auto& c : cases) {
        auto got = resolvePath(c.client);
        ASSERT_FALSE(got) << c.client << " resolved to " << *got;
        EXPECT_EQ(got.error().message(), c.error) << c.client;
    }
}

TEST(ResolvePath, RefusesAnEmbeddedNulByte) {
    // The kernel would see only "report.txt".
    auto got = resolvePath(std::string("report.txt\0.exe", 15));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid argument");
}

TEST(StagingNames, ClientTestIgnoresCaseServerTestIsExact) {
    struct Case {
        std::string name;
        bool reserved;  // hidden from and refused to clients
        bool server;    // one of ours, removable when stale
    };
    const Case cases[] = {
        {".tessaline-upload-0123456789abcdef", true, true},
        {".tessaline-upload-0123456789ABCDEF", true, false},
        {".Tessaline-Upload-0123456789abcdef", true, false},
        {".tessaline-upload-0123456789abcde", true, false},
        {".tessaline-upload-0123456789abcdef0", true, false},
        {".tessaline-upload-0123456789abcdeg", true, false},
        {".tessaline-upload-", true, false},
        {"tessaline-upload-0123456789abcdef", false, false},
        {"x.tessaline-upload-0123456789abcdef", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isReservedTempName(c.name), c.reserved) << c.name;
        EXPECT_EQ(isServerTempName(c.name), c.server) << c.name;
    }
}

}  // namespace
}  // namespace tessaline::filesystem
