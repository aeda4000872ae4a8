// What the FTP engine plugs in: the storage driver, the password checker,
// the owner/mode source of listings and the notifiers, with the information
// every call of theirs receives.
//
// The engine calls drivers, checkers and permission sources on its pool of
// blocking threads, never on the threads that run the network; they may
// block. The calls named "...Now" are the exception: they run on the
// session's own task and must not block. Notifiers run there too.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timetext.hpp"

namespace tessaline::ftpserver {

class Session;

// One entry as the storage shows it.
struct FileInfo {
    std::string Name;  // last path element
    int64_t Size = 0;
    uint32_t Mode = 0;  // permission bits (0777 and below)
    base::TimePoint ModTime{};
    bool IsDir = false;
};

// Handed to every driver, checker and notifier call.
struct Context {
    base::ContextPtr Ctx;  // the run context of the call
    Session* Sess = nullptr;
    std::string Cmd;    // the command as its handler knows it ("APPE", "CWD" for XCUP)
    std::string Param;  // the parameter as received
    std::unordered_map<std::string, std::any> Data;  // fresh for every command
};

// The data connection of an upload, read from a blocking thread.
class UploadReader {
public:
    struct Chunk {
        size_t n = 0;       // bytes placed at the start of the buffer
        bool end = false;   // the stream has ended (after these bytes)
        base::Error error;  // the stream failed (after these bytes)
    };
    virtual ~UploadReader() = default;
    virtual Chunk Read(std::span<char> buffer) = 0;
};

// A file being downloaded, read from a blocking thread.
class DownloadReader {
public:
    virtual ~DownloadReader() = default;
    // Bytes read; 0 at the end.
    virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
    // Read, but only what can be had without waiting for the disk (the page
    // cache): a short read when only some of it is there; a failure when
    // none of it is or the reader cannot tell. Safe on the network threads.
    virtual base::Result<size_t> ReadNow(std::span<char> buffer) {
        (void)buffer;
        return base::fail(base::Error("this reader cannot read without waiting"));
    }
    virtual base::Error Close() = 0;
    // True when the reader closed itself on reaching the end of the file,
    // on the blocking thread that read or sent the last bytes: Close then
    // only reports the outcome, without blocking.
    virtual bool ClosedAtEnd() const { return false; }
};

struct OpenedFile {
    int64_t Size = 0;
    std::unique_ptr<DownloadReader> Reader;
};

// Bytes an upload wrote and why it stopped, if it failed.
struct PutOutcome {
    int64_t Written = 0;
    base::Error Error;
};

// Paths are absolute client paths with "/" separators, built by the session
// (Session::BuildPath); the driver decides what they map to. A missing entry
// is an error, never an empty answer.
class Driver {
public:
    virtual ~Driver() = default;
    virtual base::Error DeleteDir(Context& ctx, const std::string& path) = 0;
    virtual base::Error DeleteFile(Context& ctx, const std::string& path) = 0;
    virtual base::Result<OpenedFile> GetFile(Context& ctx, const std::string& path, int64_t offset) = 0;
    // GetFile when it need not wait for the disk, called on the session's
    // own thread: it must fail at once, without side effects, wherever it
    // would have to wait, and then GetFile is called on a blocking thread.
    virtual base::Result<OpenedFile> GetFileNow(Context& ctx, const std::string& path, int64_t offset) {
        (void)ctx;
        (void)path;
        (void)offset;
        return base::fail(base::Error("this driver cannot open without waiting"));
    }
    // Calls `entry` for each entry in order; its first error stops the
    // listing and is returned.
    virtual base::Error ListDir(Context& ctx, const std::string& path,
                                const std::function<base::Error(const FileInfo&)>& entry) = 0;
    virtual base::Error MakeDir(Context& ctx, const std::string& path) = 0;
    // `offset` is the REST offset, or -1 without one: the driver decides
    // what that means for the command in ctx.Cmd (STOR or APPE).
    virtual PutOutcome PutFile(Context& ctx, const std::string& path, UploadReader& data, int64_t offset) = 0;
    virtual base::Error Rename(Context& ctx, const std::string& from, const std::string& to) = 0;
    virtual base::Result<FileInfo> Stat(Context& ctx, const std::string& path) = 0;
};

// Checks a password. A driver that is also an Auth checks the passwords
// itself, in place of the server's Auth.
class Auth {
public:
    virtual ~Auth() = default;
    // Accepted or refused; an error means the check could not be made.
    virtual base::Result<bool> CheckPasswd(Context& ctx, const std::string& user, const std::string& password) = 0;
};

// Owner, group and mode shown in detailed listings.
class Perm {
public:
    virtual ~Perm() = default;
    virtual base::Result<std::string> GetOwner(const std::string& path) = 0;
    virtual base::Result<std::string> GetGroup(const std::string& path) = 0;
    virtual base::Result<uint32_t> GetMode(const std::string& path) = 0;
};

// The same owner, group and mode for every path.
class SimplePerm final : public Perm {
public:
    SimplePerm(std::string owner_, std::string group_, uint32_t mode_ = 0777)
        : owner(std::move(owner_)), group(std::move(group_)), mode(mode_) {}
    base::Result<std::string> GetOwner(const std::string&) override { return owner; }
    base::Result<std::string> GetGroup(const std::string&) override { return group; }
    base::Result<uint32_t> GetMode(const std::string&) override { return mode; }

private:
    const std::string owner;
    const std::string group;
    const uint32_t mode;
};

// Hears about every operation; the server calls its notifiers in the order
// they were registered. Override what you need.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void BeforeLoginUser(Context&, const std::string& /*user*/) {}
    virtual void AfterUserLogin(Context&, const std::string& /*user*/, const std::string& /*password*/,
                                bool /*accepted*/, const base::Error&) {}
    virtual void BeforeChangeCurDir(Context&, const std::string& /*oldDir*/, const std::string& /*newDir*/) {}
    virtual void AfterCurDirChanged(Context&, const std::string& /*oldDir*/, const std::string& /*newDir*/,
                                    const base::Error&) {}
    virtual void BeforeCreateDir(Context&, const std::string& /*path*/) {}
    virtual void AfterDirCreated(Context&, const std::string& /*path*/, const base::Error&) {}
    virtual void BeforeDeleteDir(Context&, const std::string& /*path*/) {}
    virtual void AfterDirDeleted(Context&, const std::string& /*path*/, const base::Error&) {}
    virtual void BeforeDeleteFile(Context&, const std::string& /*path*/) {}
    virtual void AfterFileDeleted(Context&, const std::string& /*path*/, const base::Error&) {}
    virtual void BeforeDownloadFile(Context&, const std::string& /*path*/) {}
    virtual void AfterFileDownloaded(Context&, const std::string& /*path*/, int64_t /*size*/, const base::Error&) {}
    virtual void BeforePutFile(Context&, const std::string& /*path*/) {}
    virtual void AfterFilePut(Context&, const std::string& /*path*/, int64_t /*size*/, const base::Error&) {}
};

// A notifier that does nothing, to derive from.
using NullNotifier = Notifier;

}  // namespace tessaline::ftpserver
