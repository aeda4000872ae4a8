// Helpers for files that are appended to and read back line by line: log
// files and the audit trail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::base {

// Creates `path` and its missing parents with the permission bits `mode`
// (less the umask); folders that exist already are left as they are.
Error makeDirs(const std::string& path, mode_t mode);

struct AppendFile {
    int fd = -1;
    int64_t size = 0;  // bytes in the file when it was opened
};

// Opens `path` for appending, creating it with owner-only permission.
Result<AppendFile> openForAppend(const std::string& path);

struct WriteOutcome {
    size_t written = 0;  // bytes written, also when the write failed part-way
    Error error;
};

// Writes all of `bytes` to `fd`, carrying on after short writes and
// interruptions. `name` names the file in the error ("write <name>: ...").
WriteOutcome writeAll(int fd, std::string_view bytes, std::string_view name);

// Reads an open file descriptor line by line. A line is what comes before a
// line feed (which is not part of it); a last line without a line feed counts
// too. A line longer than the limit stops the reading with an error, so a
// damaged file cannot make the reader buffer without bound.
class LineReader {
public:
    // `name` names the file in errors; the descriptor stays the caller's.
    LineReader(int fd, size_t maxLine, std::string name);

    // The next line; false at the end or after an error. The view is valid
    // until the next call.
    bool next(std::string_view& line);
    // Set when next() stopped because of an error.
    const Error& error() const { return error_; }

private:
    bool fill();

    int fd_;
    size_t maxLine_;
    std::string name_;
    std::string buf_;
    size_t start_ = 0;    // first byte of the line being read
    size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
    bool eof_ = false;
    Error error_;
};

}  // namespace tessaline::base
