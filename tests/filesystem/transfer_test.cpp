#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "filesystem/sandbox.hpp"
#include "fixture.hpp"

namespace tessaline::filesystem {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr int64_t kMiB = 1024 * 1024;
constexpr char kTooLarge[] = "upload exceeds max size limit";

std::string pattern(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

class TransferTest : public HomeTest {
protected:
    // The failed "upload" or "download" activity records.
    std::vector<std::string> failures(const std::string& op) const {
        std::vector<std::string> errors;
        for (const auto& r : recorder_->activity())
            if (r.Type == op && r.Status == "failed") errors.push_back(r.Error);
        return errors;
    }
};

TEST_F(TransferTest, AnInterruptedNewFileKeepsWhatArrived) {
    const base::Error broken("connection reset by peer");
    StreamSource first(pattern(300 * 1024), broken, 64 * 1024);
    UploadOutcome out = account().WriteAt("dir/new.bin", first, 0);
    EXPECT_EQ(out.error.message(), "connection reset by peer");
    EXPECT_EQ(out.written, 300 * 1024);
    EXPECT_EQ(readFile(home_ / "dir/new.bin"), pattern(300 * 1024));

    // The client resumes where it broke off.
    StreamSource rest("tail", broken);
    out = account().WriteAt("dir/new.bin", rest, 300 * 1024);
    EXPECT_EQ(out.written, 4);
    EXPECT_EQ(readFile(home_ / "dir/new.bin"), pattern(300 * 1024) + "tail");

    // A break before the first byte leaves no file.
    StreamSource nothing("", broken);
    out = account().WriteAt("empty.bin", nothing, 0);
    EXPECT_EQ(out.written, 0);
    EXPECT_FALSE(fs::exists(home_ / "empty.bin"));

    EXPECT_THAT(failures("upload"),
                ElementsAre("connection reset by peer", "connection reset by peer", "connection reset by peer"));
    EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(TransferTest, AnInterruptedReplacementLeavesTheOldFileWhole) {
    const std::string old = pattern(1000, 'k');
    writeFile(home_ / "f.bin", old);
    StreamSource source(pattern(600 * 1024), base::Error("connection reset by peer"));
    UploadOutcome out = account().WriteAt("f.bin", source, 0);
    EXPECT_EQ(out.error.message(), "connection reset by peer");
    EXPECT_EQ(readFile(home_ / "f.bin"), old);
    EXPECT_TRUE(stagingFiles(home_).empty());
}

TEST_F(TransferTest, ACompleteUploadReplacesAtOnceAndIsPublished) {
    writeFile(home_ / "f.bin", "old");
    base::CapturedLog log;
    StreamSource source(pattern(700 * 1024), {}, 1000);
    UploadOutcome out = account().WriteAt("/f.bin", source, 0);
    ASSERT_EQ(out.error.message(), "");
    EXPECT_EQ(out.written, 700 * 1024);
    EXPECT_EQ(readFile(home_ / "f.bin"), pattern(700 * 1024));
    EXPECT_EQ(fs::status(home_ / "f.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(stagingFiles(home_).empty());
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" uploaded \"/f.bin\" (716800 bytes)"));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Type, "upload");
    EXPECT_EQ(published[0].Size, 700 * 1024);
}

TEST_F(TransferTest, AnUploadAtAnOffsetPublishesOnlyItsOwnBytes) {
    writeFile(home_ / "f", "0123456789");
    StreamSource source("abcde");
    UploadOutcome out = account({true, true, false, true}).WriteAt("f", source, 10);
    ASSERT_EQ(out.error.message(), "");
    EXPECT_EQ(readFile(home_ / "f"), "0123456789abcde");
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Size, 5);
    ASSERT_EQ(recorder_->activity().size(), 1u);
    EXPECT_EQ(recorder_->activity()[0].Size, 5);
}

TEST_F(TransferTest, OverwritingExistingBytesNeedsTheDeleteRight) {
    const auth::PermSet noDelete{true, true, false, true};
    struct Case {
        int64_t offset;
        std::string error;
        std::string after;
    };
    const Case cases[] = {
        {0, "permission denied: delete", "0123456789"},
        {4, "permission denied: delete", "0123456789"},
        {10, "", "0123456789XY"},
        {-1, "negative offset", "0123456789"},
    };
    for (const auto& c : cases) {
        writeFile(home_ / "f", "0123456789");
        StreamSource source("XY");
        const base::Error err = account(noDelete).WriteAt("f", source, c.offset).error;
        EXPECT_EQ(err.message(), c.error) << c.offset;
        EXPECT_EQ(err.is(base::kPermission), c.error.starts_with("permission denied")) << c.offset;
        EXPECT_EQ(readFile(home_ / "f"), c.after) << c.offset;
        EXPECT_TRUE(stagingFiles(home_).empty());
    }
    StreamSource source("XY");
    EXPECT_EQ(account({true, false, true, true}).WriteAt("g", source, 0).error.message(), "permission denied: write");
    EXPECT_FALSE(fs::exists(home_ / "g"));
    EXPECT_THAT(failures("upload"), ElementsAre("permission denied: delete", "permission denied: delete",
                                                "negative offset", "permission denied: write"));
}

TEST_F(TransferTest, AnOversizedUploadLeavesTheFileAsItWas) {
    const LocalFS limited = account(kAllRights, kMiB);
    struct Case {
        std::string name;
        int64_t existing;  // bytes already there; -1 for no file
        int64_t offset;
        int64_t upload;
    };
    const Case cases[] = {
        {"replace", 100 * 1024, 0, 2 * kMiB},
        {"resume", 512 * 1024, 512 * 1024, 2 * kMiB},
        {"new", -1, 0, kMiB + 1},
        {"offset beyond the limit", -1, 2 * kMiB, 10},
        {"file already too large", 3 * kMiB, 3 * kMiB, 10},
        {"small append to a too large file", 3 * kMiB, 100, 0},
    };
    for (const auto& c : cases) {
        const fs::path file = home_ / "f.bin";
        fs::remove(file);
        const std::string before = c.existing >= 0 ? pattern(static_cast<size_t>(c.existing), 'k') : "";
        if (c.existing >= 0) writeFile(file, before);
        recorder_->clear();

        StreamSource source(pattern(static_cast<size_t>(c.upload)), {}, 100 * 1024);
        UploadOutcome out = limited.WriteAt("f.bin", source, c.offset);
        EXPECT_EQ(out.error.message(), kTooLarge) << c.name;
        EXPECT_EQ(out.written, 0) << c.name;
        EXPECT_EQ(fs::exists(file), c.existing >= 0) << c.name;
        if (c.existing >= 0) {
            EXPECT_TRUE(readFile(file) == before) << c.name;
        }
        EXPECT_TRUE(stagingFiles(home_).empty()) << c.name;
        EXPECT_THAT(failures("upload"), ElementsAre(kTooLarge)) << c.name;
        EXPECT_TRUE(recorder_->events().empty()) << c.name;
    }
}

TEST_F(TransferTest, AnUploadMayFillTheLimitExactly) {
    StreamSource source(pattern(kMiB), {}, 300 * 1024);
    UploadOutcome out = account(kAllRights, kMiB).WriteAt("f.bin", source, 0);
    EXPECT_EQ(out.error.message(), "");
    EXPECT_EQ(fs::file_size(home_ / "f.bin"), static_cast<uintmax_t>(kMiB));
}

TEST_F(TransferTest, AFolderCannotBeUploadedOver) {
    fs::create_directory(home_ / "d");
    StreamSource source("x");
    EXPECT_EQ(account().WriteAt("d", source, 0).error.message(), "is a directory");
    EXPECT_EQ(account().WriteAt("d", source, 1).error.message(), "is a directory");
    EXPECT_TRUE(fs::is_directory(home_ / "d"));
}

TEST_F(TransferTest, AppendOffsetIsTheCurrentSize) {
    writeFile(home_ / "f", "12345");
    fs::create_directory(home_ / "d");
    EXPECT_EQ(account().AppendOffset("f").value(), 5);
    EXPECT_EQ(account().AppendOffset("none").value(), 0);
    EXPECT_EQ(account().AppendOffset("none/deeper").value(), 0);
    EXPECT_EQ(errorOf(account().AppendOffset("d")), "is a directory");
    EXPECT_EQ(errorOf(account().AppendOffset("f/x")), "not a directory");
    EXPECT_EQ(errorOf(account({true, false, true, true}).AppendOffset("f")), "permission denied: write");
}

TEST_F(TransferTest, ConcurrentReplacementsUseTheirOwnStagingFilesAndTheLastCommitWins) {
    writeFile(home_ / "f", "original");
    auto first = account().OpenReplace("f");
    auto second = account().OpenReplace("f");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->IsNew());
    EXPECT_FALSE(second->IsNew());
    auto staged = stagingFiles(home_);
    ASSERT_EQ(staged.size(), 2u);
    for (const auto& name : staged) {
        EXPECT_TRUE(isServerTempName(name)) << name;
        EXPECT_EQ(fs::status(home_ / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    ASSERT_EQ(first->File()->WriteAt("from the first", 0).written, 14u);
    ASSERT_EQ(second->File()->WriteAt("from the second", 0).written, 15u);
    EXPECT_EQ(readFile(home_ / "f"), "original");
    ASSERT_EQ(first->Commit().message(), "");
    EXPECT_EQ(readFile(home_ / "f"), "from the first");
    ASSERT_EQ(second->Commit().message(), "");
    EXPECT_EQ(readFile(home_ / "f"), "from the second");
    EXPECT_TRUE(stagingFiles(home_).empty());
}

TEST_F(TransferTest, ReplacementOutcomes) {
    // A new file is written in place; keeping it partial keeps its bytes.
    auto fresh = account().OpenReplace("sub/new");
    ASSERT_TRUE(fresh) << errorOf(fresh);
    EXPECT_TRUE(fresh->IsNew());
    ASSERT_EQ(fresh->File()->WriteAt("part", 0).written, 4u);
    fresh->KeepPartial();
    fresh->Discard();  // already decided: nothing happens
    EXPECT_EQ(readFile(home_ / "sub/new"), "part");

    // A staged replacement kept partial is discarded: the old file stays.
    auto staged = account().OpenReplace("sub/new");
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->File()->WriteAt("other", 0).written, 5u);
    staged->KeepPartial();
    EXPECT_EQ(staged->Commit().message(), "");
    EXPECT_EQ(readFile(home_ / "sub/new"), "part");
    EXPECT_TRUE(stagingFiles(home_ / "sub").empty());

    // Dropped undecided, a staged replacement takes its staging file along.
    {
        auto dropped = account().OpenReplace("sub/new");
        ASSERT_TRUE(dropped);
        EXPECT_EQ(stagingFiles(home_ / "sub").size(), 1u);
    }
    EXPECT_TRUE(stagingFiles(home_ / "sub").empty());

    // Replacing needs the delete right; writing a new file does not.
    const auth::PermSet noDelete{true, true, false, true};
    EXPECT_EQ(errorOf(account(noDelete).OpenReplace("sub/new")), "permission denied: delete");
    EXPECT_TRUE(account(noDelete).OpenReplace("sub/newer").has_value());
    EXPECT_EQ(errorOf(account().OpenReplace("sub")), "is a directory");
}

TEST_F(TransferTest, AFailedCommitRemovesTheStagingFile) {
    writeFile(home_ / "f", "old");
    auto up = account().OpenReplace("f");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->File()->WriteAt("new", 0).written, 3u);
    // Another session puts a non-empty folder in the file's place.
    fs::remove(home_ / "f");
    fs::create_directories(home_ / "f/inside");
    EXPECT_EQ(up->Commit().message(), "is a directory");
    EXPECT_TRUE(fs::is_directory(home_ / "f/inside"));
    EXPECT_TRUE(stagingFiles(home_).empty());
}

TEST_F(TransferTest, LimitedWriterBoundsTheSizeTheFileCanReach) {
    auto file = account().OpenFile("f", O_WRONLY | O_CREAT, kUploadMode);
    ASSERT_TRUE(file);
    auto w = NewLimitedWriterAt(*file, 0, 100);
    EXPECT_EQ(w->WriteAt(std::string(40, 'a'), 60).error.message(), "");
    EXPECT_EQ(w->Written(), 100);
    EXPECT_FALSE(w->Exceeded());
    auto refused = w->WriteAt(std::string(41, 'b'), 60);
    EXPECT_EQ(refused.error.message(), kTooLarge);
    EXPECT_EQ(refused.written, 0u);
    EXPECT_TRUE(w->Exceeded());
    // Once refused, always refused, even for writes that would fit.
    EXPECT_EQ(w->WriteAt("c", 0).error.message(), kTooLarge);
    EXPECT_EQ(w->Close().message(), "");
    EXPECT_EQ(readFile(home_ / "f"), std::string(60, '\0') + std::string(40, 'a'));

    auto negative = NewLimitedWriterAt(*account().OpenFile("g", O_WRONLY | O_CREAT, kUploadMode), 0, 0);
    EXPECT_EQ(negative->WriteAt("x", -1).error.message(), kTooLarge);
    EXPECT_TRUE(negative->Exceeded());

    auto unlimited = NewLimitedWriterAt(*account().OpenFile("h", O_WRONLY | O_CREAT, kUploadMode), 0, 0);
    EXPECT_EQ(unlimited->WriteAt(std::string(1000, 'z'), 5 * kMiB).error.message(), "");
    EXPECT_EQ(unlimited->Written(), 5 * kMiB + 1000);
}

TEST_F(TransferTest, RecordUploadBytesPublishesTheSizeAndCountsTheTraffic) {
    base::CapturedLog log;
    account().RecordUploadBytes("big.iso", 5000, 1200);
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" uploaded \"big.iso\" (5000 bytes, 1200 sent)"));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Size, 5000);
    auto activity = recorder_->activity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].Type, "upload");
    EXPECT_EQ(activity[0].Size, 1200);
    EXPECT_EQ(activity[0].Session, "sess-1-2");
}

TEST_F(TransferTest, OpenReaderChecksOffsetAndKind) {
    writeFile(home_ / "f", "0123456789");
    fs::create_directory(home_ / "d");
    struct Case {
        std::string path;
        int64_t offset;
        std::string error;
    };
    const Case cases[] = {
        {"f", 11, "offset past end of file"},
        {"f", -1, "negative offset"},
        {"d", 0, "is a directory"},
        {"none", 0, "file does not exist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(account().OpenReader(c.path, c.offset)), c.error) << c.path << c.offset;
    }
    EXPECT_EQ(errorOf(account({false, true, true, true}).OpenReader("f", 0)), "permission denied: read");
    EXPECT_THAT(failures("download"), ElementsAre("offset past end of file", "negative offset", "is a directory",
                                                  "file does not exist", "permission denied: read"));
}

TEST_F(TransferTest, ASequentialDownloadCompletesWhenEveryByteWasRead) {
    writeFile(home_ / "f", "0123456789");
    base::CapturedLog log;
    auto opened = account().OpenReader("f", 4);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 10);
    char buf[4];
    std::string got;
    for (;;) {
        auto n = opened->download->Read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "456789");
    EXPECT_EQ(opened->download->Close().message(), "");
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" downloaded \"f\" (6 bytes)"));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Type, "download");
    EXPECT_EQ(published[0].Size, 6);
}

TEST_F(TransferTest, ADownloadOpenedAndReadWithoutWaitingCompletesLikeAnyOther) {
    writeFile(home_ / "f", "0123456789");
    base::CapturedLog log;
    auto opened = account().OpenReaderNow("f", 4);  // just written: its lookup is cached
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->size, 10);
    char buf[16];
    auto got = opened->download->ReadNow(buf);
    if (!got && got.error().is(kWouldWait)) GTEST_SKIP() << "this file system cannot read without waiting";
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buf, *got), "456789");
    EXPECT_EQ(opened->download->ReadNow(buf).value(), 0u);
    EXPECT_EQ(opened->download->Close().message(), "");
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" downloaded \"f\" (6 bytes)"));
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Size, 6);
}

TEST_F(TransferTest, OpeningWithoutWaitingLeavesFailuresToOpenReader) {
    writeFile(home_ / "f", "0123456789");
    for (const char* path : {"none", "f/below"}) EXPECT_FALSE(account().OpenReaderNow(path, 0)) << path;
    EXPECT_FALSE(account().OpenReaderNow("f", 11));
    EXPECT_FALSE(account({false, true, true, true}).OpenReaderNow("f", 0));
    EXPECT_TRUE(failures("download").empty());
}

TEST_F(TransferTest, ADownloadAtTheEndIsEmptyAndComplete) {
    writeFile(home_ / "f", "0123456789");
    auto opened = account().OpenReader("f", 10);
    ASSERT_TRUE(opened);
    char buf[4];
    EXPECT_EQ(opened->download->Read(buf).value(), 0u);
    EXPECT_EQ(opened->download->Close().message(), "");
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Type, "download");
    EXPECT_EQ(published[0].Size, 0);
}

TEST_F(TransferTest, ADownloadStoppedHalfWayIsOnlyLoggedOnce) {
    writeFile(home_ / "f", "0123456789");
    base::CapturedLog log;
    auto opened = account().OpenReader("f", 0);
    ASSERT_TRUE(opened);
    char buf[5];
    EXPECT_EQ(opened->download->Read(buf).value(), 5u);
    EXPECT_EQ(opened->download->Close().message(), "");
    EXPECT_EQ(opened->download->Close().message(), "file already closed");
    opened->download.reset();
    EXPECT_THAT(log.messages(), ElementsAre("[INFO] user \"alice\" download of \"f\" stopped after 5 of 10 bytes"));
    EXPECT_TRUE(recorder_->events().empty());
    EXPECT_TRUE(recorder_->activity().empty());
}

TEST_F(TransferTest, APositionalDownloadMustReachTheLastRange) {
    const std::string content = pattern(1000);
    writeFile(home_ / "f", content);
    auto openDownload = [&] {
        auto file = account().OpenFile("f", O_RDONLY, 0);
        EXPECT_TRUE(file);
        return NewDownload(*file, account(), "f", 1000);
    };
    char buf[100];

    // Every byte counted, one range twice, but the last range never read.
    auto skipped = openDownload();
    for (int64_t off : {0, 0, 100, 200, 300, 400, 500, 600, 700, 800})
        ASSERT_EQ(skipped->ReadAt(buf, off).value(), 100u);
    EXPECT_EQ(errorOf(skipped->ReadAt(buf, -1)), "negative offset");
    EXPECT_EQ(skipped->Close().message(), "");
    EXPECT_TRUE(recorder_->events().empty());

    // All ranges, last first.
    auto reversed = openDownload();
    for (int64_t off = 900; off >= 0; off -= 100) {
        ASSERT_EQ(reversed->ReadAt(buf, off).value(), 100u);
        EXPECT_EQ(std::string(buf, 100), content.substr(static_cast<size_t>(off), 100));
    }
    EXPECT_EQ(reversed->ReadAt(buf, 1000).value(), 0u);
    EXPECT_EQ(reversed->Close().message(), "");
    ASSERT_EQ(recorder_->events().size(), 1u);
    EXPECT_EQ(recorder_->events()[0].Size, 1000);
}

TEST_F(TransferTest, ParallelPositionalReadsAreCountedWithoutLoss) {
    constexpr int kThreads = 8;
    constexpr size_t kSlice = 64 * 1024;
    writeFile(home_ / "f", pattern(kThreads * kSlice));
    auto file = account().OpenFile("f", O_RDONLY, 0);
    ASSERT_TRUE(file);
    auto download = NewDownload(*file, account(), "f", kThreads * kSlice);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            char buf[1024];
            for (size_t off = t * kSlice; off < (t + 1) * kSlice; off += sizeof buf)
                (void)download->ReadAt(buf, static_cast<int64_t>(off));
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(download->Close().message(), "");
    auto published = recorder_->events();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].Size, static_cast<int64_t>(kThreads * kSlice));
}

TEST_F(TransferTest, CleanStaleUploadsKeepsWhatItMust) {
    const std::string stale = ".tessaline-upload-0123456789abcdef";
    const time_t twoDaysAgo = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 48 * 3600;
    auto age = [&](const fs::path& p) {
        const struct timespec t[2] = {{twoDaysAgo, 0}, {twoDaysAgo, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    fs::create_directories(home_ / "a/b/c");
    fs::create_directories(home_ / ("dir" + stale));
    const fs::path removable[] = {home_ / stale, home_ / "a/b/c" / ".tessaline-upload-fedcba9876543210"};
    const fs::path kept[] = {
        home_ / ".tessaline-upload-0123456789abcde",   // 15 digits
        home_ / ".tessaline-upload-0123456789ABCDEF",  // upper case
        home_ / "a/.tessaline-upload-0123456789abcdef.bak",
        home_ / "a/upload-0123456789abcdef",
    };
    for (const auto& p : removable) writeFile(p, "x");
    for (const auto& p : kept) writeFile(p, "x");
    fs::create_directory(home_ / "a/b" / stale);                         // a folder of that name
    fs::create_symlink(outside_ / "sentinel.txt", home_ / "a" / stale);  // a link of that name
    const fs::path recent = home_ / "a/.tessaline-upload-00000000000000aa";
    writeFile(recent, "still uploading");
    for (const auto& p : removable) age(p);
    for (const auto& p : kept) age(p);
    age(home_ / "a/b" / stale);
    age(home_ / "a" / stale);

    EXPECT_EQ(CleanStaleUploads("", std::chrono::hours(24)), 0);
    EXPECT_EQ(CleanStaleUploads(base_.string(), std::chrono::hours(24)), 2);
    for (const auto& p : removable) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(home_ / "a/b" / stale));
    EXPECT_TRUE(fs::is_symlink(home_ / "a" / stale));
    EXPECT_TRUE(fs::exists(recent));
    expectOutsideUntouched();

    // Without an age every staging file goes, recent ones included.
    EXPECT_EQ(CleanStaleUploads(base_.string(), base::Duration::zero()), 1);
    EXPECT_FALSE(fs::exists(recent));
}

}  // namespace
}  // namespace tessaline::filesystem
