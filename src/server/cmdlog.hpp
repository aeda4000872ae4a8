// The per-protocol command log: where each protocol service writes the
// commands and replies of its sessions and its own service lines, optionally
// into a file of its own that rotates by size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace tessaline::server {

// An append-only log file that keeps one older generation: when a write
// would take a non-empty file past maxBytes, the file becomes "<path>.1"
// (replacing the previous one) and a new file starts.
class rotatingFile {
public:
    // maxBytes <= 0 never rotates. The file is opened by the first write or
    // by open().
    rotatingFile(std::string path, int64_t maxBytes);
    ~rotatingFile();
    rotatingFile(const rotatingFile&) = delete;
    rotatingFile& operator=(const rotatingFile&) = delete;

    // Opens (creating it with 0640) the file for appending, and rotates at
    // once when it already holds maxBytes or more.
    base::Error open();
    // Appends the bytes in one piece, rotating first when needed. Fails with
    // "file already closed" after Close.
    base::WriteOutcome Write(std::string_view bytes);
    // Closes the file for good; later writes fail.
    base::Error Close();

    const std::string& path() const { return path_; }

private:
    base::Error openLocked();
    base::Error rotateLocked();

    std::mutex mu_;
    const std::string path_;
    const int64_t maxBytes_;
    int fd_ = -1;
    int64_t size_ = 0;  // bytes in the current file
    bool closed_ = false;
};

// Creates the folder of `path` (0750) and opens a rotatingFile that rotates
// at `sizeKB` KiB (never when 0 or less).
base::Result<std::shared_ptr<rotatingFile>> openLogFile(const std::string& path, int64_t sizeKB);

// Writes the command log of the FTP sessions, one line per call, to `w`;
// without an output it writes, and formats, nothing.
// The password of PASS (and ACCT) is never written.
class fileLogger {
public:
    explicit fileLogger(std::shared_ptr<base::LogOutput> out) : w(std::move(out)) {}

    // "<id>  <message>"
    template <typename T>
    void Print(std::string_view id, const T& message) {
        if (w) writeLine(base::format("%s  %v\n", id, message));
    }
    // "<id>  <formatted text>"
    template <typename... Args>
    void Printf(std::string_view id, std::string_view fmt, const Args&... args) {
        if (w) writeLine(base::format("%s  %s\n", id, base::format(fmt, args...)));
    }
    // "<id> > PASS ****" for PASS and ACCT, "<id> > <command> <quoted parameter>" otherwise.
    void PrintCommand(std::string_view id, std::string_view command, std::string_view param);
    // "<id> < <code> <message>"
    void PrintResponse(std::string_view id, int code, std::string_view message);

private:
    void writeLine(const std::string& line) { w->write(line); }

    std::shared_ptr<base::LogOutput> w;
};

// What a protocol service logs through.
struct ServiceLogs {
    // The FTP command logger.
    std::shared_ptr<fileLogger> Commands;
    // The service's own lines ("[INFO] FTP listening on ...").
    std::shared_ptr<base::Logger> Log;
    // The service's log file, to close when the service stops; null when
    // the service logs elsewhere.
    std::shared_ptr<rotatingFile> File;
};

// The logs of the service `name` ("FTP", "FTPS", "SFTP") whose log file
// setting is `path`: nothing at all when command logging is off; the file
// at `path` (the service lines also on standard error); or, without a path
// or when the file cannot be opened, the process log.
ServiceLogs serviceLogger(const config::Config& cfg, const std::string& path, std::string_view name);

}  // namespace tessaline::server
