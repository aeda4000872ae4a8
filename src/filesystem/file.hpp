// Open files and file information.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/timetext.hpp"

namespace tessaline::filesystem {

struct FileInfo {
    std::string Name;  // last component
    int64_t Size = 0;
    mode_t Mode = 0;  // type and permission bits, as in st_mode
    base::TimePoint ModTime{};

    bool IsDir() const { return S_ISDIR(Mode); }
    bool IsRegular() const { return S_ISREG(Mode); }
    bool IsSymlink() const { return S_ISLNK(Mode); }
};

FileInfo fileInfoFromStat(std::string name, const struct stat& st);

// An open file. Positional reads and writes may come from several threads at
// once; Close waits for those in flight, and every call after it fails with
// "file already closed", so a closed descriptor number is never reused by
// mistake.
class File {
public:
    // Takes ownership of `fd`; `name` is what Stat reports as the name.
    File(int fd, std::string name);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Bytes read at the current position; 0 at the end of the file.
    base::Result<size_t> Read(std::span<char> buffer);
    // Read, but only from the page cache: when the bytes are not all there,
    // what is there (a short read, 0 bytes only at the end), or when none
    // is, a failure of kind kWouldWait (confined.hpp).
    base::Result<size_t> ReadNow(std::span<char> buffer);
    // Bytes read at `offset`, filling the buffer unless the end comes first;
    // 0 at or past the end.
    base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset);
    // Writes all of `data` at `offset`; on failure, what was written so far.
    base::WriteOutcome WriteAt(std::string_view data, int64_t offset);
    // Moves the current position to `offset` from the start.
    base::Error Seek(int64_t offset);
    base::Result<FileInfo> Stat();
    base::Error Truncate(int64_t size);
    base::Error Close();

private:
    std::shared_mutex mu_;  // shared by I/O, exclusive for Close
    int fd_;
    std::string name_;
};

using FilePtr = std::shared_ptr<File>;

}  // namespace tessaline::filesystem
