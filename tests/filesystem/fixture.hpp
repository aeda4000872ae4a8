// Shared scaffolding for the file-system tests: a scratch folder holding the
// account's home and, beside it, an "outside" folder with a sentinel file
// that no operation may reach; and a recorder of what the operations
// publish, record and log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/activity.hpp"
#include "base/log.hpp"
#include "events/stream.hpp"
#include "filesystem/localfs.hpp"
#include "support/files.hpp"
#include "support/recorder.hpp"

namespace tessaline::filesystem::testing {

namespace fs = std::filesystem;

inline constexpr char kSentinelText[] = "outside the home: must never change\n";

using testsupport::readFile;
using testsupport::writeFile;

// The error message of a result, or a marker when it succeeded, so that an
// unexpected success fails the comparison instead of reading a missing error.
template <typename T>
std::string errorOf(const base::Result<T>& result) {
    return result ? "(succeeded)" : result.error().message();
}
inline std::string errorOf(const base::Error& err) { return err.message(); }

// Every name below `dir`, sorted, for before/after comparisons.
inline std::vector<std::string> treeOf(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names in `dir` (not below) that are staging files.
inline std::vector<std::string> stagingFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tessaline-upload-")) names.push_back(e.path().filename());
    return names;
}

using Recorder = testsupport::ActivityRecorder;

// Hands over `data` in reads of at most `chunk` bytes, then reports the end,
// or `failure` when one is given (a connection that broke).
class StreamSource : public ByteSource {
public:
    explicit StreamSource(std::string data, base::Error failure = {}, size_t chunk = SIZE_MAX)
        : data_(std::move(data)), failure_(std::move(failure)), chunk_(chunk) {}
    Chunk Read(std::span<char> buffer) override {
        const size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buffer.data());
        pos_ += n;
        if (pos_ < data_.size()) return {n, false, {}};
        if (failure_) return {n, false, failure_};
        return {n, true, {}};
    }

private:
    std::string data_;
    base::Error failure_;
    size_t chunk_;
    size_t pos_ = 0;
};

inline constexpr auth::PermSet kAllRights{true, true, true, true};

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-fs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        home_ = base_ / "home";
        outside_ = base_ / "outside";
        fs::create_directories(home_);
        fs::create_directories(outside_);
        writeFile(outside_ / "sentinel.txt", kSentinelText);
        recorder_ = std::make_shared<Recorder>();
        events::SetCurrentTriggerEngine(recorder_);
        api::SetAuditSink([rec = recorder_](const api::ActivityRecord& r) { rec->record(r); });
    }
    void TearDown() override {
        api::SetAuditSink({});
        events::SetCurrentTriggerEngine(nullptr);
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(base_);
    }

    LocalFS account(auth::PermSet perms = kAllRights, int64_t maxBytes = 0) const {
        LocalFS l = NewLocalFSWithProtocol(home_.string(), "alice", perms, maxBytes, "sftp");
        l.SetClient("192.0.2.7", "sess-1-2");
        return l;
    }

    // The sentinel is unchanged and nothing new appeared beside it.
    void expectOutsideUntouched() const {
        EXPECT_EQ(readFile(outside_ / "sentinel.txt"), kSentinelText);
        EXPECT_EQ(treeOf(outside_), std::vector<std::string>{"sentinel.txt"});
    }

    fs::path base_;
    fs::path home_;
    fs::path outside_;
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace tessaline::filesystem::testing
