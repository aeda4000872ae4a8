// LocalFS: one account's confined view of its home folder. Every client path
// goes through the sandbox rule (sandbox.hpp), every name is resolved beneath
// a fresh handle on the home (confined.hpp), the account's rights are checked
// per operation, and changes are logged, published as events and recorded in
// the activity log; failures are recorded as failed activities.
//
// The protocol services build a LocalFS for every FTP command and SFTP
// request from the account's current record and drop it afterwards; it holds
// no open handle between operations and is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/timetext.hpp"
#include "filesystem/confined.hpp"
#include "filesystem/file.hpp"

namespace tessaline::filesystem {

class Replacement;
class Download;

// Uploads copy through buffers of this size: large pieces mean fewer and
// longer system calls, which a fast link notices.
inline constexpr size_t kCopyBufferSize = 1024 * 1024;
// Permission bits of uploaded files.
inline constexpr mode_t kUploadMode = 0640;

// What an upload reads from: a network stream, usually. A read returns the
// bytes that arrived and, with them or alone, the end of the stream or an
// error.
class ByteSource {
public:
    struct Chunk {
        size_t n = 0;
        bool end = false;
        base::Error error;
    };
    virtual ~ByteSource() = default;
    virtual Chunk Read(std::span<char> buffer) = 0;
};

// Bytes written by a stream upload and its error.
struct UploadOutcome {
    int64_t written = 0;
    base::Error error;
};

// Stat's answer: the information (or the error) and, either way, the home
// joined with the resolved path; the path is empty when the client path was
// refused.
struct StatResult {
    base::Result<FileInfo> info;
    std::string absPath;
};

struct OpenedDownload {
    std::unique_ptr<Download> download;
    int64_t size = 0;  // the whole file's size
};

// The refusal of a right the account lacks: "permission denied: <right>",
// of kind base::kPermission.
base::Error errPermissionDenied(std::string_view right);

class LocalFS {
public:
    // maxBytes <= 0 means no size limit.
    LocalFS(std::string root, std::string user, auth::PermSet perms, int64_t maxBytes, std::string protocol);

    void SetClient(std::string ip, std::string session);

    const std::string& GetRoot() const { return root; }
    const std::string& GetUser() const { return user; }
    const auth::PermSet& GetPerms() const { return perms; }
    int64_t GetMaxBytes() const { return maxBytes; }

    // "read", "write", "delete" or "list": fails with errPermissionDenied(<op>)
    // without that right; any other name fails too.
    base::Error Ensure(std::string_view operation) const;

    // Opens a file with open(2) flags; with O_CREAT, missing folders above it
    // are created first (0750). Checks no right: callers do.
    base::Result<FilePtr> OpenFile(std::string_view path, int flags, mode_t mode) const;

    // Needs read or list. Follows links inside the home.
    StatResult Stat(std::string_view path) const;
    // Needs list. Entries in the order the file system gives them, links not
    // followed, staging files left out.
    base::Result<std::vector<FileInfo>> List(std::string_view path) const;

    base::Error Mkdir(std::string_view path) const;
    base::Error Rename(std::string_view from, std::string_view to) const;
    base::Error Truncate(std::string_view path, int64_t size) const;
    base::Error Chtimes(std::string_view path, base::TimePoint accessTime, base::TimePoint modTime) const;
    base::Error RemoveFile(std::string_view path) const;
    base::Error RemoveDir(std::string_view path) const;
    // Removal without a right check, log line or event: for roll-backs.
    base::Error RemoveUpload(std::string_view path) const;

    // Publishes an event and records it in the statistics and activity log.
    void Publish(std::string_view type, std::string_view path, int64_t size) const;
    // Records a failed operation.
    void RecordFailure(std::string_view operation, std::string_view path, const base::Error& err) const;

    // --- Transfers ---

    // FTP upload (store, append, restart): copies `source` into the file from
    // `offset` on. At offset 0 the upload replaces the file only once it has
    // fully arrived. The size limit is checked before each chunk is written;
    // an oversized upload leaves the file as it was.
    UploadOutcome WriteAt(std::string_view path, ByteSource& source, int64_t offset) const;
    // The offset an append starts at: the file's size, 0 when it is missing.
    base::Result<int64_t> AppendOffset(std::string_view path) const;
    // Opens an upload that truncates: a new file is written in place, an
    // existing regular file through a staging file beside it.
    base::Result<Replacement> OpenReplace(std::string_view path) const;
    // An SFTP upload completed: the event carries the file's final size, the
    // statistics the bytes that arrived.
    void RecordUploadBytes(std::string_view path, int64_t finalSize, int64_t sent) const;
    void RecordUpload(std::string_view path, int64_t size) const;
    // FTP download from `offset` on.
    base::Result<OpenedDownload> OpenReader(std::string_view path, int64_t offset) const;
    // OpenReader without waiting for the disk (HomeDir::openCached): any
    // failure, kWouldWait or other, is left for OpenReader to meet and
    // record.
    base::Result<OpenedDownload> OpenReaderNow(std::string_view path, int64_t offset) const;

private:
    friend class Replacement;

    base::Error makeFolder(std::string_view path) const;
    base::Error moveEntry(std::string_view from, std::string_view to) const;
    base::Error resize(std::string_view path, int64_t size) const;
    base::Error removeEntry(std::string_view path, bool wantDir) const;
    void publish(std::string_view type, std::string_view path, std::string_view dest, int64_t size) const;
    UploadOutcome writeAt(std::string_view path, ByteSource& source, int64_t offset) const;
    base::Result<OpenedDownload> openReader(std::string_view path, int64_t offset, bool cachedOnly) const;
    base::Result<FilePtr> openFile(std::string_view path, int flags, mode_t mode, bool cachedOnly) const;
    // Removes a resolved path, logging any failure other than "does not exist".
    void removeQuietly(const std::string& resolved) const;

    std::string root;
    std::string user;
    auth::PermSet perms;
    int64_t maxBytes;
    std::string protocol;
    std::string ip;
    std::string session;
};

LocalFS NewLocalFSWithProtocol(std::string home, std::string user, auth::PermSet perms, int64_t maxBytes,
                               std::string protocol);

// An upload being written: the destination itself for a new file, or a
// staging file ".tessaline-upload-<16 hex digits>" beside an existing one.
// The first of Commit, Discard and KeepPartial decides; later calls do
// nothing. A Replacement dropped undecided is kept partial.
class Replacement {
public:
    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // Closes the file and puts a staging file in the destination's place.
    base::Error Commit();
    // Closes the file and removes what was written.
    void Discard();
    // A new file keeps what arrived so that the client can resume; a staging
    // file is discarded, leaving the old content whole.
    void KeepPartial();
    // True when no staging file is used.
    bool IsNew() const { return dst.empty(); }
    const FilePtr& File() const { return f; }

private:
    friend class LocalFS;
    Replacement(LocalFS l, FilePtr f, std::string path, std::string dst, Fd folder);
    // Removes the file being written, logging any failure but "does not exist".
    void removeWritten();

    LocalFS l;
    FilePtr f;
    std::string path;  // resolved path of the file being written
    std::string dst;   // resolved destination when staged, else empty
    // When staged, the folder that holds the staging file and the
    // destination, kept open so that Commit and Discard act in that very
    // folder even if a link is swapped in above it meanwhile.
    Fd folder;
    bool done = false;
};

// A positional writer that refuses any write that would take the file past
// `max` bytes, and every write after such a refusal. Safe for concurrent use.
class LimitedWriterAt {
public:
    // `startSize` is the file's size when opened; max <= 0 means no limit.
    LimitedWriterAt(FilePtr f, int64_t startSize, int64_t max);

    base::WriteOutcome WriteAt(std::string_view data, int64_t offset);
    bool Exceeded() const;
    // The highest end offset written so far (at least the starting size).
    int64_t Written() const;
    base::Error Close();

private:
    FilePtr f;
    mutable std::mutex mu;
    int64_t written;
    int64_t max;
    bool exceeded = false;
};

std::unique_ptr<LimitedWriterAt> NewLimitedWriterAt(FilePtr f, int64_t startSize, int64_t max);

// A file being read by a client. Its first Close decides whether the client
// received the whole file: then the download is logged and published,
// otherwise only a "stopped after" line is logged. Reads may come from
// several threads at once; the accounting is lock-free.
class Download {
public:
    // `want`: the bytes that make the download complete.
    Download(FilePtr f, LocalFS l, std::string rel, int64_t want);
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    // Closes an unclosed download, deciding its outcome.
    ~Download();

    // Sequential read; 0 at the end of the file.
    base::Result<size_t> Read(std::span<char> buffer);
    // Positional read at any offset, in any order; short or 0 at the end.
    base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset);
    // Read from the page cache alone: File::ReadNow.
    base::Result<size_t> ReadNow(std::span<char> buffer);
    base::Error Close();

private:
    FilePtr f;
    LocalFS l;
    std::string rel;
    int64_t want;
    std::atomic<int64_t> n{0};
    std::atomic<int64_t> maxEnd{0};
    std::atomic<bool> usedAt{false};
    std::atomic_flag decided;
};

std::unique_ptr<Download> NewDownload(FilePtr f, const LocalFS& l, std::string rel, int64_t want);

// Removes the staging files below `folder` (every level, links not
// followed) whose modification time is more than `maxAge` ago, or all of
// them when maxAge <= 0; carries on past errors. Returns how many it removed.
int CleanStaleUploads(const std::string& folder, base::Duration maxAge);

}  // namespace tessaline::filesystem
