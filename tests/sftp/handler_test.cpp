// The request handler over a real home folder: the account is checked on
// every request, reads and writes follow the upload rules (resume only at
// the end, staged replacements, interrupted uploads, the size limit), and
// commands and listings map onto the account's file system.
#include "sftp/handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/activity.hpp"
#include "events/stream.hpp"
#include "sftp/protocol.hpp"
#include "support/files.hpp"
#include "support/recorder.hpp"

namespace tessaline::sftp {
namespace {

namespace fs = std::filesystem;


std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

template <typename T>
std::string errorOf(const base::Result<T>& result) {
    return result ? "(succeeded)" : result.error().message();
}

using Recorder = testsupport::ActivityRecorder;

// "type status error" of each activity record.
std::vector<std::string> summaries(const std::vector<api::ActivityRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.Type + " " + r.Status + (r.Error.empty() ? "" : " " + r.Error));
    return out;
}

constexpr auth::PermSet kAll{true, true, true, true};

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-handler-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        home_ = base_ / "alice";
        fs::create_directories(home_);
        recorder_ = std::make_shared<Recorder>();
        events::SetCurrentTriggerEngine(recorder_);
        api::SetAuditSink([rec = recorder_](const api::ActivityRecord& r) { rec->record(r); });
        setAccount(kAll);
    }
    void TearDown() override {
        api::SetAuditSink({});
        events::SetCurrentTriggerEngine(nullptr);
        fs::remove_all(base_);
    }

    void setAccount(auth::PermSet perms, bool locked = false, std::vector<std::string> protocols = {}) {
        auth::Account a;
        a.User = "alice";
        a.Pass = "$2b$10$abcdefghijklmnopqrstuuJ6nl1y8mKXYhYF9n0f5n5GQ1BNeJf9S";
        a.Perm = perms;
        a.Home = home_.string();
        a.Locked = locked;
        a.Protocols = std::move(protocols);
        if (mgr_->GetAccount("alice")) {
            ASSERT_FALSE(mgr_->UpdateAccount(a));
        } else {
            ASSERT_FALSE(mgr_->AddAccount(a));
        }
    }

    std::shared_ptr<Handler> handler(int64_t maxBytes = 0) {
        auto h = NewLiveHandler(mgr_, "alice", "sftp", maxBytes);
        h->SetClient("192.0.2.7", "sess-1-2");
        return h;
    }

    static Request put(std::string path, bool truncate) {
        return Request{.Method = "Put",
                       .Filepath = std::move(path),
                       .Flags = kOpenWrite | kOpenCreate | (truncate ? kOpenTruncate : 0u)};
    }

    fs::path base_;
    fs::path home_;
    std::shared_ptr<auth::UserManager> mgr_ = auth::NewUserManager({});
    std::shared_ptr<Recorder> recorder_;
};

TEST_F(HandlerTest, EveryRequestChecksTheAccountAsItIsNow) {
    testsupport::writeFile(home_ / "a.txt", "abc");
    auto h = handler();
    const Request read{.Method = "Get", .Filepath = "/a.txt"};
    const Request stat{.Method = "Stat", .Filepath = "/a.txt"};
    const Request list{.Method = "List", .Filepath = "/"};
    ASSERT_TRUE(h->Fileread(read));

    const struct {
        const char* name;
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"locked", [&] { setAccount(kAll, true); }, "account locked"},
        {"no sftp", [&] { setAccount(kAll, false, {"ftp"}); }, "protocol not allowed for this account"},
        {"deleted", [&] { ASSERT_FALSE(mgr_->DeleteAccount("alice")); }, "user not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        recorder_->clear();
        EXPECT_EQ(errorOf(h->Fileread(read)), c.message);
        EXPECT_EQ(errorOf(h->Filewrite(put("/b.txt", true))), c.message);
        EXPECT_EQ(h->Filecmd(stat).message(), c.message);
        EXPECT_EQ(errorOf(h->Filelist(list)), c.message);
        // Refusals of the account are not recorded as failed operations.
        EXPECT_TRUE(summaries(recorder_->activity()).empty());
        setAccount(kAll);
        EXPECT_TRUE(h->Fileread(read));
    }
    EXPECT_FALSE(fs::exists(home_ / "b.txt"));
}

TEST_F(HandlerTest, ReadsWholeFilesAndRecordsFailedDownloads) {
    testsupport::writeFile(home_ / "a.txt", "hello world");
    fs::create_directories(home_ / "dir");
    auto h = handler();

    auto reader = h->Fileread(Request{.Method = "Get", .Filepath = "a.txt"});
    ASSERT_TRUE(reader) << reader.error().message();
    char buf[64];
    auto n = (*reader)->ReadAt(buf, 6);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "world");
    ASSERT_TRUE((*reader)->ReadAt(buf, 0));
    EXPECT_FALSE((*reader)->Close());
    ASSERT_EQ(recorder_->events().size(), 1u);
    EXPECT_EQ(recorder_->events()[0].Type, "download");

    recorder_->clear();
    EXPECT_EQ(errorOf(h->Fileread(Request{.Method = "Get", .Filepath = "dir"})), "is a directory");
    setAccount({.Read = false, .Write = true, .Delete = true, .List = true});
    auto refused = h->Fileread(Request{.Method = "Get", .Filepath = "a.txt"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "permission denied: read");
    EXPECT_TRUE(refused.error().is(base::kPermission));
    EXPECT_EQ(summaries(recorder_->activity()), (std::vector<std::string>{"download failed is a directory",
                                                               "download failed permission denied: read"}));
}

TEST_F(HandlerTest, AnExistingFileCanOnlyBeExtendedWithoutTruncation) {
    testsupport::writeFile(home_ / "a.txt", "12345");
    auto h = handler();
    auto w = h->Filewrite(put("a.txt", false));
    ASSERT_TRUE(w) << w.error().message();
    base::WriteOutcome rewrite = (*w)->WriteAt("xx", 0);
    EXPECT_EQ(rewrite.error.message(), "a resumed upload must continue at the end of the file, not rewrite its start");
    EXPECT_EQ(rewrite.written, 0u);
    EXPECT_FALSE((*w)->WriteAt("678", 5).error);
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ(testsupport::readFile(home_ / "a.txt"), "12345678");
    ASSERT_EQ(recorder_->events().size(), 1u);
    EXPECT_EQ(recorder_->events()[0].Size, 8);  // the file's final size
    ASSERT_EQ(recorder_->activity().size(), 1u);
    EXPECT_EQ(recorder_->activity()[0].Size, 3);  // the bytes that arrived
}

TEST_F(HandlerTest, OpeningAndClosingWithoutWritingPublishesOnlyForEmptyFiles) {
    testsupport::writeFile(home_ / "full.txt", "content");
    testsupport::writeFile(home_ / "empty.txt", "");
    auto h = handler();
    for (const char* name : {"full.txt", "empty.txt", "new.txt"}) {
        auto w = h->Filewrite(put(name, false));
        ASSERT_TRUE(w) << name;
        EXPECT_FALSE((*w)->Close());
    }
    std::vector<std::string> published;
    for (const auto& e : recorder_->events()) published.push_back(e.Path + " " + std::to_string(e.Size));
    EXPECT_EQ(published, (std::vector<std::string>{"empty.txt 0", "new.txt 0"}));
    EXPECT_EQ(testsupport::readFile(home_ / "full.txt"), "content");
}

TEST_F(HandlerTest, ATruncatingUploadReplacesTheFileOnlyWhenItCompletes) {
    testsupport::writeFile(home_ / "a.txt", "old content");
    auto h = handler();
    auto w = h->Filewrite(put("a.txt", true));
    ASSERT_TRUE(w);
    EXPECT_FALSE((*w)->WriteAt("new", 0).error);
    EXPECT_EQ(testsupport::readFile(home_ / "a.txt"), "old content");
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ(testsupport::readFile(home_ / "a.txt"), "new");
    EXPECT_EQ(namesIn(home_), std::vector<std::string>{"a.txt"});
    // Close runs once: a second call gives the same result and nothing more.
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ(recorder_->events().size(), 1u);
}

TEST_F(HandlerTest, AnInterruptedUploadKeepsTheOldFileButKeepsANewFilesBytes) {
    testsupport::writeFile(home_ / "existing.txt", "old content");
    testsupport::writeFile(home_ / "resumed.txt", "12345");
    auto h = handler();
    auto replacing = h->Filewrite(put("existing.txt", true));
    auto fresh = h->Filewrite(put("fresh.txt", true));
    auto untouched = h->Filewrite(put("untouched.txt", true));
    auto resumed = h->Filewrite(put("resumed.txt", false));
    ASSERT_TRUE(replacing && fresh && untouched && resumed);
    EXPECT_FALSE((*replacing)->WriteAt("partial", 0).error);
    EXPECT_FALSE((*fresh)->WriteAt("partial", 0).error);
    EXPECT_FALSE((*resumed)->WriteAt("67", 5).error);

    h->InputEnded();
    const std::string interrupted = "the connection ended before the upload finished";
    for (auto* w : {&*replacing, &*fresh, &*untouched, &*resumed}) EXPECT_EQ((*w)->Close().message(), interrupted);

    EXPECT_EQ(testsupport::readFile(home_ / "existing.txt"), "old content");
    EXPECT_EQ(testsupport::readFile(home_ / "fresh.txt"), "partial");
    EXPECT_EQ(testsupport::readFile(home_ / "resumed.txt"), "1234567");
    EXPECT_EQ(namesIn(home_), (std::vector<std::string>{"existing.txt", "fresh.txt", "resumed.txt"}));
    EXPECT_TRUE(recorder_->events().empty());
    EXPECT_EQ(summaries(recorder_->activity()), std::vector<std::string>(4, "upload failed " + interrupted));
}

TEST_F(HandlerTest, CrossingTheSizeLimitRollsBack) {
    const std::string tooLarge = "upload exceeds max size limit";
    const struct {
        const char* name;
        const char* existing;  // nullptr: no file before
        bool truncate;
        int64_t offset;
        const char* after;  // nullptr: no file after
    } cases[] = {
        {"new file", nullptr, true, 0, nullptr},
        {"new file without truncation", nullptr, false, 0, nullptr},
        {"appended file", "1234", false, 4, "1234"},
        {"replaced file", "1234", true, 0, "1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = home_ / "f.bin";
        fs::remove(file);
        if (c.existing) testsupport::writeFile(file, c.existing);
        recorder_->clear();
        auto h = handler(8);
        auto w = h->Filewrite(put("f.bin", c.truncate));
        ASSERT_TRUE(w);
        EXPECT_FALSE((*w)->WriteAt("abc", c.offset).error);
        EXPECT_EQ((*w)->WriteAt("0123456789", c.offset + 3).error.message(), tooLarge);
        EXPECT_EQ((*w)->Close().message(), tooLarge);
        if (c.after) {
            EXPECT_EQ(testsupport::readFile(file), c.after);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(namesIn(home_), c.after ? std::vector<std::string>{"f.bin"} : std::vector<std::string>{});
        EXPECT_TRUE(recorder_->events().empty());
        EXPECT_EQ(summaries(recorder_->activity()), std::vector<std::string>{"upload failed " + tooLarge});
    }
}

TEST_F(HandlerTest, SetstatTruncatesWithTheRightsItNeedsAndIgnoresModes) {
    testsupport::writeFile(home_ / "a.txt", "0123456789");
    fs::permissions(home_ / "a.txt", fs::perms(0640));
    auto h = handler();
    auto setstat = [&](FileAttrs attrs) { return h->Filecmd(Request{.Method = "Setstat", .Filepath = "a.txt", .Attrs = attrs}); };

    EXPECT_FALSE(setstat(FileAttrs{.Flags = kAttrPermissions, .Permissions = 0777}));
    EXPECT_EQ(fs::status(home_ / "a.txt").permissions(), fs::perms(0640));
    EXPECT_FALSE(setstat(FileAttrs{.Flags = kAttrSize, .Size = 12}));
    EXPECT_EQ(fs::file_size(home_ / "a.txt"), 12u);

    setAccount({.Read = true, .Write = true, .Delete = false, .List = true});
    base::Error shrink = setstat(FileAttrs{.Flags = kAttrSize, .Size = 4});
    EXPECT_EQ(shrink.message(), "permission denied: delete");
    EXPECT_TRUE(shrink.is(base::kPermission));
    EXPECT_EQ(fs::file_size(home_ / "a.txt"), 12u);

    EXPECT_FALSE(setstat(FileAttrs{.Flags = kAttrAcModTime, .Atime = 1000000000, .Mtime = 1500000000}));
    struct stat st {};
    ASSERT_EQ(::stat((home_ / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);

    setAccount({.Read = true, .Write = false, .Delete = true, .List = true});
    EXPECT_EQ(setstat(FileAttrs{}).message(), "permission denied: write");
}

TEST_F(HandlerTest, CommandsMapOntoTheFileSystem) {
    testsupport::writeFile(home_ / "a.txt", "x");
    auto h = handler();
    auto cmd = [&](std::string method, std::string path, std::string target = "") {
        return h->Filecmd(Request{.Method = std::move(method), .Filepath = std::move(path), .Target = std::move(target)});
    };
    EXPECT_FALSE(cmd("Mkdir", "/d"));
    EXPECT_FALSE(cmd("Rename", "/a.txt", "/d/b.txt"));
    EXPECT_TRUE(fs::exists(home_ / "d" / "b.txt"));
    EXPECT_EQ(cmd("Rmdir", "/d").message(), "directory not empty");
    EXPECT_FALSE(cmd("Remove", "/d/b.txt"));
    EXPECT_FALSE(cmd("Rmdir", "/d"));
    EXPECT_TRUE(cmd("Stat", "/d").is(base::kNotExist));
    for (const char* method : {"Symlink", "Link", "Readlink"}) {
        base::Error err = cmd(method, "/l", "/a.txt");
        EXPECT_TRUE(err.is(kUnsupported)) << method;
        EXPECT_EQ(err.message(), "operation unsupported");
    }
    EXPECT_EQ(cmd("Chown", "/x").message(), "unsupported SFTP method: Chown");
    EXPECT_EQ(namesIn(home_), std::vector<std::string>{});
}

TEST_F(HandlerTest, ListsHideStagingFilesAndServePages) {
    for (const char* name : {"a", "b", "c"}) testsupport::writeFile(home_ / name, name);
    testsupport::writeFile(home_ / ".tessaline-upload-0123456789abcdef", "staging");
    auto h = handler();
    auto lister = h->Filelist(Request{.Method = "List", .Filepath = "/"});
    ASSERT_TRUE(lister);
    std::vector<FileInfo> page(2);
    std::vector<std::string> names;
    auto first = (*lister)->ListAt(page, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Count, 2u);
    EXPECT_FALSE(first->End);
    for (size_t i = 0; i < first->Count; ++i) names.push_back(page[i].Name);
    auto second = (*lister)->ListAt(page, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Count, 1u);
    EXPECT_TRUE(second->End);
    names.push_back(page[0].Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    for (int64_t offset : {int64_t{-1}, int64_t{3}, int64_t{7}}) {
        auto past = (*lister)->ListAt(page, offset);
        ASSERT_TRUE(past);
        EXPECT_EQ(past->Count, 0u);
        EXPECT_TRUE(past->End);
    }

    auto stat = h->Filelist(Request{.Method = "Lstat", .Filepath = "b"});
    ASSERT_TRUE(stat);
    auto one = (*stat)->ListAt(page, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Count, 1u);
    EXPECT_EQ(page[0].Name, "b");
    EXPECT_EQ(page[0].Size, 1);
    EXPECT_TRUE(S_ISREG(page[0].Mode));
    EXPECT_TRUE(one->End);
}

}  // namespace
}  // namespace tessaline::sftp
