#include "auth/home_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessaline::auth {
namespace {

namespace fs = std::filesystem;

// A scratch tree:
//   root/team/            existing folder
//   root/inner -> team    link staying inside
//   root/escape -> ../outside
//   root/dangling -> ../outside/missing
//   outside/
//   parent-link -> real-parent/   (a link above a root that does not exist yet)
class SafeJoinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "safejoin-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        root_ = base_ / "root";
        fs::create_directories(root_ / "team");
        fs::create_directories(base_ / "outside");
        fs::create_directories(base_ / "real-parent");
        fs::create_directory_symlink("team", root_ / "inner");
        fs::create_directory_symlink("../outside", root_ / "escape");
        fs::create_symlink("../outside/missing", root_ / "dangling");
        fs::create_directory_symlink("real-parent", base_ / "parent-link");
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path root_;
};

TEST_F(SafeJoinTest, ResolvesHomesInsideTheRoot) {
    struct Case {
        std::string home;
        fs::path want;
    };
    const Case cases[] = {
        {".", root_},
        {"", root_},
        {"team", root_ / "team"},
        {"team\\new\\deep", root_ / "team/new/deep"},
        {"team/new//./deep/", root_ / "team/new/deep"},
        {"\\team", root_ / "team"},
        {"/team", root_ / "team"},
        {"\\\\server\\share", root_ / "server/share"},
        {"/../team", root_ / "team"},
        {"a\\..\\team", root_ / "team"},
        {"inner\\x", root_ / "team/x"},
        {"alice", root_ / "alice"},
    };
    for (const auto& c : cases) {
        auto got = SafeJoin(root_.string(), c.home);
        ASSERT_TRUE(got) << c.home << ": " << got.error().message();
        EXPECT_EQ(*got, c.want.string()) << c.home;
    }
}

TEST_F(SafeJoinTest, RefusesHomesOutsideTheRoot) {
    struct Case {
        std::string home;
        std::string error;
    };
    const Case cases[] = {
        {"C:\\data", "absolute volume paths not allowed"},
        {"c:", "absolute volume paths not allowed"},
        {"..", "path traversal detected and blocked"},
        {"..\\x", "path traversal detected and blocked"},
        {"../x", "path traversal detected and blocked"},
        {"a\\..\\..\\x", "path traversal detected and blocked"},
        {"escape", "path escapes root"},
        {"escape\\new\\deep", "path escapes root"},
        {"dangling", "cannot verify path security"},
        {"dangling/sub", "cannot verify path security"},
        {std::string("team\0/../..", 11), "cannot verify path security"},
    };
    for (const auto& c : cases) {
        auto got = SafeJoin(root_.string(), c.home);
        ASSERT_FALSE(got) << c.home << " gave " << *got;
        EXPECT_EQ(got.error().message(), c.error) << c.home;
    }
}

TEST_F(SafeJoinTest, RootReachedThroughLinks) {
    fs::create_directory_symlink("root", base_ / "root-link");
    auto viaLink = SafeJoin((base_ / "root-link").string(), "team");
    ASSERT_TRUE(viaLink) << viaLink.error().message();
    EXPECT_EQ(*viaLink, (root_ / "team").string());

    // A root that does not exist yet, below a linked folder: both sides are
    // resolved through the same link.
    auto notYet = SafeJoin((base_ / "parent-link/new-root").string(), "alice");
    ASSERT_TRUE(notYet) << notYet.error().message();
    EXPECT_EQ(*notYet, (base_ / "real-parent/new-root/alice").string());
}

TEST_F(SafeJoinTest, OtherErrorsOfTheTargetAreReturned) {
    { std::ofstream(root_ / "file") << "x"; }
    auto got = SafeJoin(root_.string(), "file/sub");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "lstat " + (root_ / "file/sub").string() + ": not a directory");
}

}  // namespace
}  // namespace tessaline::auth
