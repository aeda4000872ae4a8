/*
 * Runs LocalFS operations on a scratch home and checks up to three outcomes of each: the returned
 * error, the files on disk and the traces left behind. The fixture installs recorder_ both as
 * trigger engine and as audit sink, so events() shows what was published and activity() what was
 * recorded. Log lines are seen by a CapturedLog, which has to exist before the call under test.
 * Where earlier calls may have left traces, a test clears the recorder before it counts. Most
 * tests make a new account for a call, so nothing but the disk and the recorder carries over
 * between those calls.
 */
#include "filesystem/localfs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"

namespace tessaline::filesystem {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using LocalFSTest = HomeTest;

// Tries each right twice: once as the sole right, which must be enough, and once as the sole one
// missing, which must refuse. Names outside the four known ones are refused even with all rights.
TEST_F(LocalFSTest, EnsureChecksEachRightByName) {
    struct Case {
        auth::PermSet perms;
        std::string op;
        std::string error;  // empty: allowed
    };
    // The cases show the order of the PermSet fields: read, write, delete, list. "READ" fails
    // because names are compared with their case.
    const Case cases[] = {
        {{true, false, false, false}, "read", ""},
        {{false, true, true, true}, "read", "permission denied: read"},
        {{false, true, false, false}, "write", ""},
        {{true, false, true, true}, "write", "permission denied: write"},
        {{false, false, true, false}, "delete", ""},
        {{true, true, false, true}, "delete", "permission denied: delete"},
        {{false, false, false, true}, "list", ""},
        {{true, true, true, false}, "list", "permission denied: list"},
        {kAllRights, "READ", "permission denied: unknown operation"},
        {kAllRights, "rename", "permission denied: unknown operation"},
    };
    for (const auto& c : cases) {
        const base::Error err = account(c.perms).Ensure(c.op);
        EXPECT_EQ(err.message(), c.error) << c.op;
        // The permission kind must be set exactly when an error is expected, which includes the
        // unknown operations.
        EXPECT_EQ(err.is(base::kPermission), !c.error.empty()) << c.op;
    }
}

TEST_F(LocalFSTest, ChangesWithoutTheirRightFailAndAreRecorded) {
    writeFile(home_ / "f.txt", "0123456789");
    fs::create_directory(home_ / "d");
    const auth::PermSet readOnly{true, false, false, true};
    const auth::PermSet noDelete{true, true, false, true};
    LocalFS ro = account(readOnly);
    LocalFS nd = account(noDelete);

    struct Case {
        std::string op;  // the recorded operation
        std::function<base::Error()> run;
        std::string error;
    };
    // The file holds 10 bytes. Resizing it to 20 loses nothing and is stopped by the missing write
    // right; resizing to 5 cuts data off, so an account with write but without delete is refused
    // as well.
    const Case cases[] = {
        {"mkdir", [&] { return ro.Mkdir("new"); }, "permission denied: write"},
        {"rename", [&] { return ro.Rename("f.txt", "g.txt"); }, "permission denied: write"},
        {"truncate", [&] { return ro.Truncate("f.txt", 20); }, "permission denied: write"},
        {"truncate", [&] { return nd.Truncate("f.txt", 5); }, "permission denied: delete"},
        {"delete", [&] { return nd.RemoveFile("f.txt"); }, "permission denied: delete"},
        {"delete", [&] { return nd.RemoveDir("d"); }, "permission denied: delete"},
    };
    for (const auto& c : cases) {
        // Each case must leave one record of its own, so those of the case before are dropped.
        recorder_->clear();
        const base::Error err = c.run();
        EXPECT_EQ(err.message(), c.error) << c.op;
        EXPECT_TRUE(err.is(base::kPermission)) << c.op;
        auto activity = recorder_->activity();
        // Stops the test here if the count is wrong, since the lines below index the first record.
        ASSERT_EQ(activity.size(), 1u) << c.op;
        EXPECT_EQ(activity[0].Type, c.op);
        EXPECT_EQ(activity[0].Status, "failed");
        EXPECT_EQ(activity[0].Error, c.error);
        EXPECT_EQ(activity[0].User, "alice");
        EXPECT_EQ(activity[0].IP, "192.0.2.7");
        EXPECT_EQ(activity[0].Session, "sess-1-2");
    }
    EXPECT_EQ(readFile(home_ / "f.txt"), "0123456789");
    EXPECT_TRUE(fs::is_directory(home_ / "d"));
    EXPECT_TRUE(recorder_->events().empty());

    // Reading operations refuse without recording anything.
    recorder_->clear();
    // This account has neither read nor list. Stat is satisfied by read alone, as
    // StatFollowsLinksInsideAndGivesTheHostPath shows, but with both missing the error names list.
    LocalFS blind = account({false, true, true, false});
    const auto unseen = blind.Stat("f.txt").info;
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().message(), "permission denied: list");
    EXPECT_TRUE(unseen.error().is(base::kPermission));
    // Chtimes needs the write right, yet its refusal leaves no record, unlike the refused changes
    // above.
    EXPECT_EQ(account(readOnly).Chtimes("f.txt", base::now(), base::now()).message(), "permission denied: write");
    EXPECT_TRUE(recorder_->activity().empty());
}

TEST_F(LocalFSTest, ListHidesStagingFilesAndLogs) {
    writeFile(home_ / "a.txt", "abc");
    fs::create_directory(home_ / "sub");
    writeFile(home_ / ".tessaline-upload-0123456789abcdef", "partial");
    // The staging prefix is matched without regard to case, so this name must stay hidden too.
    writeFile(home_ / ".TESSALINE-UPLOAD-other", "x");
    fs::create_symlink("a.txt", home_ / "link");

    base::CapturedLog log;
    auto entries = account().List("/");
    ASSERT_TRUE(entries) << errorOf(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.Name);
    EXPECT_THAT(names, UnorderedElementsAre("a.txt", "sub", "link"));
    for (const auto& e : *entries) {
        if (e.Name == "a.txt") {
            EXPECT_EQ(e.Size, 3);
        } else if (e.Name == "sub") {
            EXPECT_TRUE(e.IsDir());
        } else {
            EXPECT_TRUE(e.IsSymlink());  // listed as the link itself
        }
    }
    // One line for the one successful List so far, with the path quoted as the caller gave it. The
    // failing List below comes after this check.
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" LIST \"/\""));

    EXPECT_EQ(errorOf(account().List("a.txt")), "not a directory");
}

// Read, write and delete together do not replace the list right, and the refusal comes without a
// log line or a record.
TEST_F(LocalFSTest, ListWithoutTheRightWritesNoLogLine) {
    base::CapturedLog log;
    EXPECT_EQ(errorOf(account({true, true, true, false}).List(".")), "permission denied: list");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(recorder_->activity().empty());
}

TEST_F(LocalFSTest, StatFollowsLinksInsideAndGivesTheHostPath) {
    fs::create_directories(home_ / "docs");
    writeFile(home_ / "docs/r.txt", "12345");
    fs::create_symlink("docs/r.txt", home_ / "shortcut");

    // The read right alone is enough for Stat, and a leading backslash is taken as a separator, so
    // this names shortcut in the home.
    auto st = account({true, false, false, false}).Stat("\\shortcut");
    ASSERT_TRUE(st.info) << errorOf(st.info);
    EXPECT_EQ(st.info->Size, 5);
    EXPECT_TRUE(st.info->IsRegular());
    // The size comes from the link's target, but the host path keeps the name that was asked for
    // and does not show where the link leads.
    EXPECT_EQ(st.absPath, (home_ / "shortcut").string());

    auto missing = account().Stat("docs/none");
    EXPECT_EQ(errorOf(missing.info), "file does not exist");
    // The host path is filled in even when the lookup fails.
    EXPECT_EQ(missing.absPath, (home_ / "docs/none").string());

    auto root = account().Stat("/");
    ASSERT_TRUE(root.info);
    EXPECT_TRUE(root.info->IsDir());
    // The root reports the home folder's own name, not "/", and its host path has no trailing
    // separator.
    EXPECT_EQ(root.info->Name, "home");
    EXPECT_EQ(root.absPath, home_.string());
}

TEST_F(LocalFSTest, MkdirCreatesParentsAndPublishesOnce) {
    base::CapturedLog log;
    ASSERT_EQ(account().Mkdir("a/b/c").message(), "");
    EXPECT_TRUE(fs::is_directory(home_ / "a/b/c"));
    // Looks at a, a parent made on the way, and not at the folder asked for: parents must get mode
    // 0750 too.
    EXPECT_EQ(fs::status(home_ / "a").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    auto published = recorder_->events();
    // Three folders were created, but one event is published, and it carries the full path
    // requested.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Type, "mkdir");
    EXPECT_EQ(published[0].Path, "a/b/c");
    EXPECT_EQ(published[0].User, "alice");
    EXPECT_EQ(published[0].Protocol, "sftp");
    auto activity = recorder_->activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].Status, "success");
    EXPECT_EQ(activity[0].IP, "192.0.2.7");
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" created folder \"a/b/c\""));
}

TEST_F(LocalFSTest, MkdirOfAnExistingNameFails) {
    writeFile(home_ / "taken", "x");
    // The name is taken although the link's target does not exist. A Mkdir that followed the link
    // would create nowhere in the outside folder, which the last check would catch.
    fs::create_symlink("../outside/nowhere", home_ / "dangling");
    // "/" stands for the home itself, which exists already.
    for (const char* name : {"taken", "dangling", "/"}) {
        recorder_->clear();
        EXPECT_EQ(account().Mkdir(name).message(), "file already exists") << name;
        auto activity = recorder_->activity();
        ASSERT_EQ(activity.size(), 1u) << name;
        EXPECT_EQ(activity[0].Type, "mkdir");
        EXPECT_EQ(activity[0].Status, "failed");
        EXPECT_TRUE(recorder_->events().empty());
    }
    expectOutsideUntouched();
}

TEST_F(LocalFSTest, RenameNeedsDeleteOnlyToReplaceAnotherFile) {
    writeFile(home_ / "a", "A");
    writeFile(home_ / "b", "B");
    // Two names for one file, so renaming one onto the other destroys no content.
    fs::create_hard_link(home_ / "a", home_ / "a-too");
    const auth::PermSet noDelete{true, true, false, true};

    // The same file under another name is no loss.
    EXPECT_EQ(account(noDelete).Rename("a", "a-too").message(), "");
    // Here b holds different content that would be lost, so the delete right is required; the
    // refusal must leave b as it was.
    const base::Error replacing = account(noDelete).Rename("a", "b");
    EXPECT_EQ(replacing.message(), "permission denied: delete");
    EXPECT_TRUE(replacing.is(base::kPermission));
    EXPECT_EQ(readFile(home_ / "b"), "B");
    // Nothing exists under the new name, so write is enough. The call also shows that a survived
    // the rename onto its own hard link, as rename leaves both names in that case.
    EXPECT_EQ(account(noDelete).Rename("a", "fresh").message(), "");
    EXPECT_EQ(readFile(home_ / "fresh"), "A");

    // Drops the traces of the three renames above, so that the one event counted below belongs to
    // the full-rights rename.
    recorder_->clear();
    base::CapturedLog log;
    EXPECT_EQ(account().Rename("/fresh", "\\b").message(), "");
    EXPECT_EQ(readFile(home_ / "b"), "A");
    EXPECT_FALSE(fs::exists(home_ / "fresh"));
    // The log line escapes the backslash, so the path \b appears as \\b between the quotes. The
    // published event below carries both paths as the caller wrote them.
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" renamed \"/fresh\" to \"\\\\b\""));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Type, "rename");
    EXPECT_EQ(published[0].Path, "/fresh");
    EXPECT_EQ(published[0].Dest, "\\b");
}

TEST_F(LocalFSTest, TheHomeCannotBeRenamedOrDeleted) {
    fs::create_directory(home_ / "d");
    EXPECT_EQ(account().Rename("/", "x").message(), "cannot rename the home directory");
    // d/.. comes back to the home, so the home is refused as a destination as well as a source.
    EXPECT_EQ(account().Rename("d", "d/..").message(), "cannot rename the home directory");
    EXPECT_EQ(account().RemoveDir("/").message(), "cannot delete the home directory");
    // No a exists here, yet the answer is about the home and not about a missing file: the path is
    // reduced to its plain form before anything is looked up.
    EXPECT_EQ(account().RemoveFile("a/..").message(), "cannot delete the home directory");
    EXPECT_EQ(account().RemoveUpload(".").message(), "cannot delete the home directory");
    EXPECT_TRUE(fs::is_directory(home_ / "d"));
}

TEST_F(LocalFSTest, TruncateChecksRightsLimitAndRecordsOnlyChanges) {
    writeFile(home_ / "f", std::string(100, 'x'));
    // The second argument is the size limit in bytes. A resize to exactly 1000 passes below, while
    // 1001 is refused.
    const LocalFS limited = account(kAllRights, 1000);

    base::CapturedLog log;
    // The file already has 100 bytes. Resizing to the same size succeeds but changes nothing, so
    // it leaves neither a log line nor a record.
    EXPECT_EQ(limited.Truncate("f", 100).message(), "");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(recorder_->activity().empty());

    EXPECT_EQ(limited.Truncate("f", 1001).message(), "upload exceeds max size limit");
    EXPECT_EQ(limited.Truncate("f", -1).message(), "negative size");
    EXPECT_EQ(limited.Truncate("missing", 1).message(), "file does not exist");
    EXPECT_EQ(limited.Truncate("/", 1).message(), "is a directory");
    // Truncate must not create the file it fails to find.
    EXPECT_FALSE(fs::exists(home_ / "missing"));
    EXPECT_EQ(fs::file_size(home_ / "f"), 100u);

    // Separates the failures above from the three calls whose records are counted below.
    recorder_->clear();
    EXPECT_EQ(limited.Truncate("f", 1000).message(), "");
    EXPECT_EQ(fs::file_size(home_ / "f"), 1000u);
    // Going from 1000 bytes to 10 cuts data off, so write without delete is not enough. The size
    // stays at 1000 and the next call does the shrinking.
    EXPECT_EQ(account({true, true, false, true}).Truncate("f", 10).message(), "permission denied: delete");
    EXPECT_EQ(limited.Truncate("f", 10).message(), "");
    EXPECT_EQ(fs::file_size(home_ / "f"), 10u);

    auto activity = recorder_->activity();
    // In order: growth to 1000, the refused shrink, and the shrink to 10. The refusal counts
    // because failed changes are recorded too.
    ASSERT_EQ(activity.size(), 3u);
    EXPECT_EQ(activity[0].Type, "truncate");
    EXPECT_EQ(activity[0].Status, "success");
    EXPECT_EQ(activity[0].Size, 1000);
    EXPECT_EQ(activity[0].Session, "sess-1-2");
    EXPECT_EQ(activity[1].Status, "failed");
    EXPECT_EQ(activity[2].Size, 10);
    // A resize is recorded, never published.
    EXPECT_TRUE(recorder_->events().empty());
    EXPECT_TRUE(log.contains("[INFO] user \"alice\" resized \"f\" to 10 bytes"));
}

TEST_F(LocalFSTest, ChtimesSetsBothTimesThroughInsideLinks) {
    writeFile(home_ / "f", "x");
    fs::create_symlink("f", home_ / "l");
    const base::TimePoint atime{std::chrono::seconds(1'000'000'000)};
    // The extra 250 nanoseconds catch a conversion that keeps whole seconds only.
    const base::TimePoint mtime{std::chrono::seconds(1'500'000'000) + std::chrono::nanoseconds(250)};
    ASSERT_EQ(account().Chtimes("l", atime, mtime).message(), "");
    struct stat st {};
    // Reads the times from f, although the call named the link l, so they must have been set on
    // the target.
    ASSERT_EQ(::stat((home_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    // Setting times leaves no record even when it succeeds.
    EXPECT_TRUE(recorder_->activity().empty());
}

TEST_F(LocalFSTest, RemoveChecksTheKindWithoutFollowingLinks) {
    writeFile(home_ / "f", "x");
    fs::create_directories(home_ / "d/inner");
    fs::create_directory(home_ / "empty");
    fs::create_directory_symlink("d", home_ / "to-d");

    EXPECT_EQ(account().RemoveDir("f").message(), "not a directory");
    // The link leads to a folder but is not one itself, so RemoveDir refuses it and RemoveFile
    // below accepts it.
    EXPECT_EQ(account().RemoveDir("to-d").message(), "not a directory");
    EXPECT_EQ(account().RemoveFile("d").message(), "is a directory");
    // d still holds inner; removal is not recursive.
    EXPECT_EQ(account().RemoveDir("d").message(), "directory not empty");
    EXPECT_EQ(account().RemoveFile("gone").message(), "file does not exist");

    // The five refusals above came first; clearing the recorder and starting the log here leaves
    // the three deletions that follow to be compared in order.
    recorder_->clear();
    base::CapturedLog log;
    EXPECT_EQ(account().RemoveFile("to-d").message(), "");
    EXPECT_FALSE(fs::is_symlink(home_ / "to-d"));
    // Removing the link must leave the folder it pointed to, with its contents.
    EXPECT_TRUE(fs::is_directory(home_ / "d/inner"));
    EXPECT_EQ(account().RemoveDir("empty").message(), "");
    EXPECT_EQ(account().RemoveFile("f").message(), "");
    EXPECT_FALSE(fs::exists(home_ / "f"));

    std::vector<std::string> deleted;
    for (const auto& e : recorder_->events()) {
        EXPECT_EQ(e.Type, "delete");
        deleted.push_back(e.Path);
    }
    EXPECT_THAT(deleted, ElementsAre("to-d", "empty", "f"));
    EXPECT_THAT(log.messages(),
                ElementsAre("[INFO] user \"alice\" deleted \"to-d\"", "[INFO] user \"alice\" deleted \"empty\"",
                            "[INFO] user \"alice\" deleted \"f\""));
}

TEST_F(LocalFSTest, RemoveUploadNeedsNoRightAndTellsNobody) {
    writeFile(home_ / "partial", "x");
    base::CapturedLog log;
    // Succeeds without any right, not even delete, where RemoveFile would be refused. It leaves no
    // log line, event or record.
    EXPECT_EQ(account({false, false, false, false}).RemoveUpload("partial").message(), "");
    EXPECT_FALSE(fs::exists(home_ / "partial"));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(recorder_->events().empty());
    EXPECT_TRUE(recorder_->activity().empty());
}

TEST_F(LocalFSTest, OpenFileCreatesMissingFoldersOnlyWhenCreating) {
    auto missing = account().OpenFile("x/y/z.txt", O_RDONLY, 0);
    EXPECT_EQ(errorOf(missing), "file does not exist");
    // The failed read must not leave x or x/y behind; parents are made when O_CREAT is given.
    EXPECT_FALSE(fs::exists(home_ / "x"));

    auto created = account().OpenFile("x/y/z.txt", O_WRONLY | O_CREAT | O_EXCL, kUploadMode);
    ASSERT_TRUE(created) << errorOf(created);
    EXPECT_EQ((*created)->WriteAt("hi", 0).written, 2u);
    EXPECT_EQ((*created)->Close().message(), "");
    // A second Close reports an error of its own instead of repeating the success of the first.
    EXPECT_EQ((*created)->Close().message(), "file already closed");
    EXPECT_EQ(readFile(home_ / "x/y/z.txt"), "hi");
    // Mode 0640: the owner reads and writes, the group reads.
    EXPECT_EQ(fs::status(home_ / "x/y/z.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // O_EXCL demands a new file, so the same call that worked before must now fail.
    auto again = account().OpenFile("x/y/z.txt", O_WRONLY | O_CREAT | O_EXCL, kUploadMode);
    EXPECT_EQ(errorOf(again), "file already exists");
}

TEST_F(LocalFSTest, AMissingHomeIsRecreatedEmpty) {
    // The account is made after the home is gone, so the listing has to succeed on a folder that
    // did not exist a moment before.
    fs::remove_all(home_);
    auto entries = account().List("/");
    ASSERT_TRUE(entries) << errorOf(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_TRUE(fs::is_directory(home_));
    // The home comes back with mode 0750, the same as the folders Mkdir creates.
    EXPECT_EQ(fs::status(home_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(LocalFSTest, PublishAndRecordFailureCarryTheAccount) {
    // Publish leaves two traces, an event and an activity record, while RecordFailure leaves a
    // record alone. That gives one event and two records below.
    account().Publish("upload", "up.bin", 42);
    account().RecordFailure("download", "x.bin", base::Error("file does not exist"));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Size, 42);
    // Dest is filled by a rename; an upload has no second path and leaves it empty.
    EXPECT_EQ(published[0].Dest, "");
    auto activity = recorder_->activity();
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0].Type, "upload");
    EXPECT_EQ(activity[0].Size, 42);
    EXPECT_EQ(activity[1].Type, "download");
    EXPECT_EQ(activity[1].Error, "file does not exist");
    // The call passed no protocol; "sftp" comes from the account the fixture made.
    EXPECT_EQ(activity[1].Protocol, "sftp");
}

}  // namespace
}  // namespace tessaline::filesystem
