// What the SFTP engine asks of the file side: a request record, the four
// request-handler operations, and the reader, writer and lister objects they
// hand back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/timetext.hpp"

namespace tessaline::sftp {

// A handler error of this kind becomes the status "operation unsupported".
inline constexpr base::ErrorKind kUnsupported{"operation unsupported"};
// The error "operation unsupported", for requests a handler does not serve.
base::Error errUnsupported();

// The attribute block of a request (SETSTAT, FSETSTAT, MKDIR, OPEN).
// Flags says which of the fields are present (kAttrSize, ...).
struct FileAttrs {
    uint32_t Flags = 0;
    uint64_t Size = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Permissions = 0;
    uint32_t Atime = 0;  // seconds since 1970
    uint32_t Mtime = 0;  // seconds since 1970
    std::vector<std::pair<std::string, std::string>> Extended;
};

// The open flags of an OPEN request, one by one.
struct OpenFlags {
    bool Read = false;
    bool Write = false;
    bool Append = false;
    bool Creat = false;
    bool Trunc = false;
    bool Excl = false;
};

// Which attributes a request carries.
struct AttrFlags {
    bool Size = false;
    bool UidGid = false;
    bool Permissions = false;
    bool Acmodtime = false;
};

// One client request as the handler sees it. Paths are exactly as the client
// sent them; the handler resolves them.
//
// Method, by packet:
//   OPEN without the write flag  "Get"      -> Fileread
//   OPEN with write, no read     "Put"      -> Filewrite
//   OPEN with read and write     "Open"     -> Filewrite
//   SETSTAT, FSETSTAT            "Setstat"  -> Filecmd (FSETSTAT with the handle's path)
//   RENAME                       "Rename"   -> Filecmd (Target = new path)
//   RMDIR, MKDIR, REMOVE         "Rmdir", "Mkdir", "Remove" -> Filecmd
//   SYMLINK                      "Symlink"  -> Filecmd (Filepath = the new link, Target = what it points to)
//   READLINK                     "Readlink" -> Filecmd
//   OPENDIR                      "List"     -> Filelist
//   STAT, FSTAT                  "Stat"     -> Filelist (FSTAT with the handle's path)
//   LSTAT                        "Lstat"    -> Filelist
struct Request {
    std::string Method;
    std::string Filepath;
    std::string Target;
    uint32_t Flags = 0;  // the pflags of an OPEN
    FileAttrs Attrs;

    OpenFlags Pflags() const;
    AttrFlags AttributeFlags() const;
};

// File information for listings and status replies.
struct FileInfo {
    std::string Name;   // the entry's name (a listing) or the path's last part
    int64_t Size = 0;
    uint32_t Mode = 0;  // st_mode style: the file type bits and the permission bits
    base::TimePoint ModTime;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
};

// Positional reads of one open file. Calls may come from several threads at
// once; Close is called once, after the last read.
class ReaderAt {
public:
    virtual ~ReaderAt() = default;
    // Reads up to dst.size() bytes at offset; 0 bytes means end of file.
    virtual base::Result<size_t> ReadAt(std::span<char> dst, int64_t offset) = 0;
    virtual base::Error Close() = 0;
};

// Positional writes of one open file; the engine never runs two writes of
// one handle at once. Close is called once, after the last write, and its
// error is the status of the client's CLOSE.
class WriterAt {
public:
    virtual ~WriterAt() = default;
    // Writes all of data at offset; a write that stops short reports why.
    virtual base::WriteOutcome WriteAt(std::string_view data, int64_t offset) = 0;
    virtual base::Error Close() = 0;
};

// How much of a listing one ListAt call delivered.
struct ListPage {
    size_t Count = 0;  // entries copied into the destination
    bool End = false;  // no entries follow the ones copied
};

// A listing served page by page.
class ListerAt {
public:
    virtual ~ListerAt() = default;
    // Copies the entries from offset on into dst, as many as fit.
    virtual base::Result<ListPage> ListAt(std::span<FileInfo> dst, int64_t offset) = 0;
};

// The file side of one SFTP channel. The engine calls these from its worker
// threads, several at once; returned errors become status replies: kinds
// kNotExist, kPermission and kUnsupported map to their own status codes,
// everything else to "failure", always with the error's message.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& request) = 0;
    virtual base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& request) = 0;
    virtual base::Error Filecmd(const Request& request) = 0;
    virtual base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& request) = 0;
    // The channel's input has ended: the client closed it, sent a packet
    // that ended it, or the transport went away. Called once, before the
    // engine closes the handles the client left open, so that their Close
    // can tell an interrupted transfer from a finished one.
    virtual void InputEnded() = 0;
};

}  // namespace tessaline::sftp
