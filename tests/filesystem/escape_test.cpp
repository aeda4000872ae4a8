// Every way out of the home fails, and the sentinel file beside the home
// stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"

namespace tessaline::filesystem {
namespace {

using namespace testing;

// The answer when following a symbolic link would lead out of the home.
constexpr char kEscapes[] = "path escapes from parent";
// The answer when the path's own text climbs above the home, with no link involved.
constexpr char kTraversal[] = "path traversal detected and blocked";

// Plants links of several shapes in the home: absolute and relative, to a folder and to a file,
// one dangling and one pointing at itself. A file added to docs here would break the tests that
// compare or count its contents.
class EscapeTest : public HomeTest {
protected:
    // The base SetUp must run first: it creates home_ and outside_, which the links need.
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(home_ / "docs");
        fs::create_directories(home_ / "deep/er");
        writeFile(home_ / "docs/readme.txt", "inside");
        fs::create_directory_symlink(outside_, home_ / "abs");
        fs::create_symlink(outside_ / "sentinel.txt", home_ / "absfile");
        fs::create_directory_symlink("../outside", home_ / "climb");
        fs::create_symlink("../outside/sentinel.txt", home_ / "climbfile");
        // A relative target is resolved from the folder that holds the link. From home/deep/er the
        // three steps up reach deep, home and the scratch folder, so this ends in outside, as
        // climb does with one step.
        fs::create_directory_symlink("../../../outside", home_ / "deep/er/up");
        // The target does not exist. A create that followed this link would make new.txt beside
        // the sentinel, which expectOutsideUntouched would notice.
        fs::create_symlink("../outside/new.txt", home_ / "dangling");
        fs::create_symlink("loop", home_ / "loop");
    }

    // Runs one operation of every kind on `path` and expects each to fail
    // with `error`.
    void expectEveryOperationFails(const std::string& path, const std::string& error) {
        // The account holds all four rights, so a missing right cannot cause a failure that hides
        // the expected one.
        LocalFS l = account();
        StreamSource data("overwritten");
        struct Op {
            const char* name;
            std::function<std::string()> run;
        };
        // Some entries add a component after path, which makes the lookup walk through path as a
        // folder instead of stopping at it.
        const Op ops[] = {
            {"OpenFile read", [&] { return errorOf(l.OpenFile(path, O_RDONLY, 0)); }},
            {"OpenFile write", [&] { return errorOf(l.OpenFile(path, O_WRONLY | O_TRUNC, 0)); }},
            {"OpenFile create", [&] { return errorOf(l.OpenFile(path + "/x", O_WRONLY | O_CREAT, 0640)); }},
            {"Stat", [&] { return errorOf(l.Stat(path).info); }},
            {"List", [&] { return errorOf(l.List(path)); }},
            {"Mkdir", [&] { return errorOf(l.Mkdir(path + "/newdir")); }},
            {"Rename from", [&] { return errorOf(l.Rename(path, "stolen")); }},
            {"Rename to", [&] { return errorOf(l.Rename("docs/readme.txt", path)); }},
            {"Truncate", [&] { return errorOf(l.Truncate(path, 0)); }},
            {"Chtimes", [&] { return errorOf(l.Chtimes(path, base::TimePoint{}, base::TimePoint{})); }},
            {"RemoveFile", [&] { return errorOf(l.RemoveFile(path + "/sentinel.txt")); }},
            {"RemoveDir", [&] { return errorOf(l.RemoveDir(path + "/sub")); }},
            {"RemoveUpload", [&] { return errorOf(l.RemoveUpload(path + "/sentinel.txt")); }},
            {"WriteAt 0", [&] { return errorOf(l.WriteAt(path, data, 0).error); }},
            {"WriteAt 3", [&] { return errorOf(l.WriteAt(path, data, 3).error); }},
            {"OpenReplace", [&] { return errorOf(l.OpenReplace(path)); }},
            {"OpenReader", [&] { return errorOf(l.OpenReader(path, 0)); }},
            {"AppendOffset", [&] { return errorOf(l.AppendOffset(path)); }},
        };
        for (const auto& op : ops) EXPECT_EQ(op.run(), error) << op.name << " " << path;
        // Whatever it says (a lookup it must not wait for fails too), it
        // opens nothing.
        EXPECT_FALSE(l.OpenReaderNow(path, 0)) << path;
    }
};

TEST_F(EscapeTest, ClimbingWithDotDotIsRefusedBeforeAnyAccess) {
    // The second path uses a backslash, which counts as a separator here. The third goes down one
    // level and up two, so it ends above the home although it starts inside.
    for (const char* path : {"../outside/sentinel.txt", "..\\outside", "docs/../../outside/sentinel.txt"})
        expectEveryOperationFails(path, kTraversal);
    expectOutsideUntouched();
}

TEST_F(EscapeTest, LinksLeavingTheHomeAreNeverFollowed) {
    // In each path the link is a middle component, so even removing and renaming, which do not
    // follow a final link, would have to pass through it.
    for (const char* path : {"abs/sentinel.txt", "climb/sentinel.txt", "deep/er/up/sentinel.txt"})
        expectEveryOperationFails(path, kEscapes);
    expectOutsideUntouched();
    // readme.txt is the source of the "Rename to" attempts; it must still be there, with nothing
    // added.
    EXPECT_EQ(treeOf(home_ / "docs"), std::vector<std::string>{"readme.txt"});
}

TEST_F(EscapeTest, LinksToOutsideFilesFailWhereTheyWouldBeFollowed) {
    LocalFS l = account();
    StreamSource data("overwritten");
    // The link is now the last component. dangling gets the same answer as the links to an
    // existing file, so the error does not tell whether the target exists.
    for (const char* path : {"absfile", "climbfile", "dangling"}) {
        EXPECT_EQ(errorOf(l.OpenFile(path, O_RDONLY, 0)), kEscapes) << path;
        EXPECT_EQ(errorOf(l.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0640)), kEscapes) << path;
        EXPECT_EQ(errorOf(l.Stat(path).info), kEscapes) << path;
        EXPECT_EQ(l.Truncate(path, 0).message(), kEscapes) << path;
        EXPECT_EQ(l.Chtimes(path, base::TimePoint{}, base::TimePoint{}).message(), kEscapes) << path;
        EXPECT_EQ(l.WriteAt(path, data, 0).error.message(), kEscapes) << path;
        EXPECT_EQ(l.WriteAt(path, data, 2).error.message(), kEscapes) << path;
        EXPECT_EQ(errorOf(l.OpenReplace(path)), kEscapes) << path;
        EXPECT_EQ(errorOf(l.OpenReader(path, 0)), kEscapes) << path;
        EXPECT_EQ(errorOf(l.AppendOffset(path)), kEscapes) << path;
    }
    expectOutsideUntouched();

    // Removing a link removes the link itself; renaming moves the link.
    EXPECT_EQ(l.Rename("absfile", "docs/moved").message(), "");
    EXPECT_TRUE(fs::is_symlink(home_ / "docs/moved"));
    EXPECT_EQ(l.RemoveFile("docs/moved").message(), "");
    // climb points to a folder, yet RemoveFile accepts it because the link itself is not one.
    EXPECT_EQ(l.RemoveFile("climb").message(), "");
    expectOutsideUntouched();
}

TEST_F(EscapeTest, LinksThatStayInsideAreFollowed) {
    fs::create_directory_symlink("docs", home_ / "inside");
    // The target contains a step up, but from home/deep it lands in home/docs: a link is judged by
    // where it leads.
    fs::create_symlink("../docs/readme.txt", home_ / "deep/back");
    LocalFS l = account();

    auto st = l.Stat("deep/back");
    ASSERT_TRUE(st.info) << errorOf(st.info);
    // Six bytes is the length of "inside"; the link's own size would be 18, the length of its
    // target text.
    EXPECT_EQ(st.info->Size, 6);
    auto reader = l.OpenReader("inside/readme.txt", 0);
    ASSERT_TRUE(reader) << errorOf(reader);
    EXPECT_EQ(reader->size, 6);
    ASSERT_EQ(reader->download->Close().message(), "");

    StreamSource data("via link");
    EXPECT_EQ(l.WriteAt("inside/new.txt", data, 0).error.message(), "");
    EXPECT_EQ(readFile(home_ / "docs/new.txt"), "via link");
    EXPECT_EQ(l.Mkdir("inside/sub/deeper").message(), "");
    EXPECT_TRUE(fs::is_directory(home_ / "docs/sub/deeper"));
    auto entries = l.List("inside");
    ASSERT_TRUE(entries);
    // These are readme.txt, new.txt and sub; deeper lies one level further down and is not listed.
    EXPECT_EQ(entries->size(), 3u);
}

TEST_F(EscapeTest, ALinkLoopFailsWithThePlatformError) {
    EXPECT_EQ(errorOf(account().Stat("loop/x").info), "too many levels of symbolic links");
}

TEST_F(EscapeTest, ALinkSwappedInBetweenOperationsIsCaught) {
    fs::create_directory(home_ / "box");
    writeFile(home_ / "box/sentinel.txt", "mine");
    LocalFS l = account();
    // Looks the path up while box is still a real folder, so that a result kept from this call
    // would show in the calls after the swap.
    ASSERT_TRUE(l.Stat("box/sentinel.txt").info);

    fs::rename(home_ / "box", home_ / "box-real");
    // The outside folder also has a sentinel.txt, so the same path now leads to a file that exists
    // there.
    fs::create_directory_symlink(outside_, home_ / "box");

    StreamSource data("overwritten");
    EXPECT_EQ(l.WriteAt("box/sentinel.txt", data, 0).error.message(), kEscapes);
    EXPECT_EQ(l.RemoveFile("box/sentinel.txt").message(), kEscapes);
    EXPECT_EQ(errorOf(l.OpenReader("box/sentinel.txt", 0)), kEscapes);
    EXPECT_EQ(l.Rename("box/sentinel.txt", "taken").message(), kEscapes);
    expectOutsideUntouched();
    EXPECT_EQ(readFile(home_ / "box-real/sentinel.txt"), "mine");
}

TEST_F(EscapeTest, AReplacementCommitsInTheFolderItStartedIn) {
    fs::create_directory(home_ / "box");
    writeFile(home_ / "box/sentinel.txt", "old");
    LocalFS l = account();
    auto up = l.OpenReplace("box/sentinel.txt");
    ASSERT_TRUE(up) << errorOf(up);
    ASSERT_FALSE(up->IsNew());
    ASSERT_EQ(up->File()->WriteAt("new", 0).written, 3u);

    fs::rename(home_ / "box", home_ / "box-real");
    fs::create_directory_symlink(outside_, home_ / "box");

    // By now the path leads to outside. Commit has to work in the folder found when the
    // replacement was opened; looking up box again would fail or reach the sentinel.
    EXPECT_EQ(up->Commit().message(), "");
    expectOutsideUntouched();
    EXPECT_EQ(readFile(home_ / "box-real/sentinel.txt"), "new");
    EXPECT_TRUE(stagingFiles(home_ / "box-real").empty());
}

TEST_F(EscapeTest, AHomeReplacedByALinkIsRefused) {
    fs::rename(home_, base_ / "home-old");
    // Tries an absolute target and a relative one, which is resolved from the scratch folder where
    // home_ lies.
    for (const fs::path& target : {outside_, fs::path("outside")}) {
        fs::create_directory_symlink(target, home_);
        expectEveryOperationFails("sentinel.txt", kEscapes);
        // Neither component exists in outside, so a missing name must get the same refusal as an
        // existing one.
        expectEveryOperationFails("new/file", kEscapes);
        // Removes the link and not its target, which frees the name for the next round.
        fs::remove(home_);
    }
    expectOutsideUntouched();
}

}  // namespace
}  // namespace tessaline::filesystem
