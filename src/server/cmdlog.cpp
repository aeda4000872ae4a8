#include "server/cmdlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/strings.hpp"
#include "base/syserr.hpp"

namespace tessaline::server {

namespace {

// Lines go to the process log's outputs as they are, without its time prefix.
class processLogOutput final : public base::LogOutput {
public:
    void write(std::string_view line) override { base::logger().writeLine(line); }
};

// Lines go to a rotating file; a failed write loses that line only.
class fileOutput final : public base::LogOutput {
public:
    explicit fileOutput(std::shared_ptr<rotatingFile> file) : file_(std::move(file)) {}
    void write(std::string_view line) override { (void)file_->Write(line).error; }

private:
    std::shared_ptr<rotatingFile> file_;
};

int64_t kibToBytes(int64_t kib) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1024;
    return kib > kMax ? std::numeric_limits<int64_t>::max() : kib * 1024;
}

}  // namespace

rotatingFile::rotatingFile(std::string path, int64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

rotatingFile::~rotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

base::Error rotatingFile::openLocked() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return base::sysError("open " + path_, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return base::sysError("stat " + path_, err);
    }
    fd_ = fd;
    size_ = st.st_size;
    return {};
}

base::Error rotatingFile::rotateLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const std::string older = path_ + ".1";
    ::unlink(older.c_str());
    if (::rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT)
        return base::sysError("rename " + path_ + " " + older, errno);
    return openLocked();
}

base::Error rotatingFile::open() {
    std::lock_guard lock(mu_);
    if (closed_) return base::errFileClosed();
    if (fd_ < 0)
        if (base::Error err = openLocked()) return err;
    if (maxBytes_ > 0 && size_ >= maxBytes_) return rotateLocked();
    return {};
}

base::WriteOutcome rotatingFile::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (closed_) return {0, base::errFileClosed()};
    if (fd_ < 0)
        if (base::Error err = openLocked()) return {0, err};
    const auto count = static_cast<int64_t>(bytes.size());
    if (maxBytes_ > 0 && size_ > 0 && size_ + count > maxBytes_)
        if (base::Error err = rotateLocked()) return {0, err};
    base::WriteOutcome out = base::writeAll(fd_, bytes, path_);
    size_ += static_cast<int64_t>(out.written);
    return out;
}

base::Error rotatingFile::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::sysError("close " + path_, errno);
    return {};
}

base::Result<std::shared_ptr<rotatingFile>> openLogFile(const std::string& path, int64_t sizeKB) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty())
        if (base::Error err = base::makeDirs(dir, 0750)) return base::fail(err);
    auto file = std::make_shared<rotatingFile>(path, kibToBytes(sizeKB));
    if (base::Error err = file->open()) return base::fail(err);
    return file;
}

void fileLogger::PrintCommand(std::string_view id, std::string_view command, std::string_view param) {
    if (!w) return;
    if (base::equalFold(command, "PASS") || base::equalFold(command, "ACCT")) {
        writeLine(base::format("%s > %s ****\n", id, base::toUpper(command)));
        return;
    }
    writeLine(base::format("%s > %s %q\n", id, command, param));
}

void fileLogger::PrintResponse(std::string_view id, int code, std::string_view message) {
    if (!w) return;
    writeLine(base::format("%s < %d %s\n", id, code, message));
}

ServiceLogs serviceLogger(const config::Config& cfg, const std::string& path, std::string_view name) {
    bool enabled;
    int64_t sizeKB;
    {
        const auto lock = cfg.ReadLock();
        enabled = cfg.LogEnabled;
        sizeKB = cfg.LogMaxSizeKB;
    }
    if (!enabled) {
        auto silent = std::make_shared<base::Logger>();
        silent->setOutputs({});
        return {std::make_shared<fileLogger>(nullptr), std::move(silent), nullptr};
    }
    if (!path.empty()) {
        auto file = openLogFile(path, sizeKB);
        if (file) {
            auto toFile = std::make_shared<fileOutput>(*file);
            auto log = std::make_shared<base::Logger>();
            log->setOutputs({std::make_shared<base::StderrOutput>(), toFile});
            return {std::make_shared<fileLogger>(toFile), std::move(log), *file};
        }
        base::logError("Cannot open %s log file %s: %v", name, path, file.error());
    }
    // The process logger lives for the whole program: share it without owning it.
    std::shared_ptr<base::Logger> processLog(std::shared_ptr<void>(), &base::logger());
    return {std::make_shared<fileLogger>(std::make_shared<processLogOutput>()), std::move(processLog), nullptr};
}

}  // namespace tessaline::server
