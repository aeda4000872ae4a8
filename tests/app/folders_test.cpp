// The folder listing behind the in-page picker: what it lists, in which
// order, how paths are given back, and the refusals.
#include "app/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/surface_fixture.hpp"
#include "support/scratch.hpp"

using namespace tessaline;

namespace {

using app::testing::Json;
using app::testing::Surface;

// Checks the folder listing both through the operation surface, as JSON, and by calling
// app::listFolder directly. This helper reduces a JSON listing to its names in the order given and
// marks folders with a trailing slash, so that one comparison covers names, order and kind. Each
// test builds a small tree in a temporary folder and lists that; the refusals are compared as
// whole messages.
std::vector<std::string> namesOf(const Json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing.at("entries"))
        names.push_back(entry.at("name").get<std::string>() + (entry.at("folder").get<bool>() ? "/" : ""));
    return names;
}

TEST(FolderListing, FoldersFirstFilesOnlyWhenAsked) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "b-folder");
    std::filesystem::create_directories(dir.path() / "A-folder");
    std::ofstream(dir.file("a.pem")) << "x";
    std::filesystem::create_directory_symlink(dir.path() / "b-folder", dir.path() / "link-to-folder");
    // A link to a folder is listed as a folder, while a link whose target is gone appears in
    // neither listing, not even among the files.
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    Surface s;
    // The detour through b-folder and the doubled slashes must be gone from the path given back,
    // which equals dir.str().
    auto folders = s.call("ListFolder", Json::array({dir.str() + "/./b-folder/..//", false}));
    ASSERT_TRUE(folders) << folders.error().message();
    EXPECT_EQ((*folders)["path"], dir.str());
    EXPECT_EQ((*folders)["parent"], dir.path().parent_path().string());
    EXPECT_EQ(namesOf(*folders), (std::vector<std::string>{"A-folder/", "b-folder/", "link-to-folder/"}));
    EXPECT_EQ((*folders)["truncated"], false);

    auto withFiles = s.call("ListFolder", Json::array({dir.str(), true}));
    ASSERT_TRUE(withFiles);
    EXPECT_EQ(namesOf(*withFiles), (std::vector<std::string>{"A-folder/", "b-folder/", "link-to-folder/", "a.pem"}));

    auto root = s.call("ListFolder", Json::array({"/", false}));
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)["path"], "/");
    // The root has no folder above it, and the empty parent says so.
    EXPECT_EQ((*root)["parent"], "");
}

TEST(FolderListing, EmptyPathIsTheHomeFolder) {
    testsupport::TempDir home;
    // Points HOME at a temporary folder, so the result does not depend on the machine's real home.
    testsupport::ScopedEnv env("HOME", home.str());
    std::filesystem::create_directories(home.path() / "Documents");
    auto listing = app::listFolder("", false);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->Path, home.str());
    ASSERT_EQ(listing->Entries.size(), 1u);
    EXPECT_EQ(listing->Entries[0].Name, "Documents");
}

TEST(FolderListing, Refusals) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("file.txt")) << "x";
    std::filesystem::create_directories(dir.path() / "closed");
    ::chmod(dir.file("closed").c_str(), 0);
    // Root may read a folder whatever its mode, so the permission case would not fail for it and
    // is left out.
    const bool root = ::geteuid() == 0;

    struct Case {
        std::string path, want;
    };
    std::vector<Case> cases = {
        {dir.file("missing"), "folder \"" + dir.file("missing") + "\" does not exist"},
        {dir.file("file.txt"), "\"" + dir.file("file.txt") + "\" is not a folder"},
        {"relative/path", "a folder must be given as a full path"},
    };
    if (!root) cases.push_back({dir.file("closed"), "cannot read folder \"" + dir.file("closed") + "\": permission denied"});
    Surface s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(s.failure("ListFolder", Json::array({c.path, true})), c.want);
    }
    ::chmod(dir.file("closed").c_str(), 0700);

    // Locked, the file names stay hidden.
    ASSERT_EQ(s.failure("SetAppPassword", Json::array({"", "app-password"})), "");
    // Setting a password does not lock by itself, so Lock is needed before the refusal can be
    // seen.
    ASSERT_EQ(s.failure("Lock"), "");
    EXPECT_EQ(s.failure("ListFolder", Json::array({dir.str(), true})),
              "Tessaline is locked: enter the app password to continue");
}

}  // namespace
