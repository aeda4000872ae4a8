// A request handler serving a plain folder, for driving the engine in tests:
// client paths are cleaned lexically and taken below the folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/syserr.hpp"
#include "sftp/request.hpp"

namespace tessaline::sftp::testing {

inline FileInfo infoFromStat(std::string name, const struct stat& st) {
    FileInfo info;
    info.Name = std::move(name);
    info.Size = st.st_size;
    info.Mode = st.st_mode;
    info.ModTime = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    info.Uid = st.st_uid;
    info.Gid = st.st_gid;
    return info;
}

class VectorLister final : public ListerAt {
public:
    explicit VectorLister(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
    base::Result<ListPage> ListAt(std::span<FileInfo> dst, int64_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) >= entries_.size()) return ListPage{0, true};
        size_t n = std::min(dst.size(), entries_.size() - static_cast<size_t>(offset));
        std::copy_n(entries_.begin() + offset, n, dst.begin());
        return ListPage{n, static_cast<size_t>(offset) + n == entries_.size()};
    }

private:
    std::vector<FileInfo> entries_;
};

// An open file; reads and writes both, so it also serves read-write opens.
class OpenFile final : public ReaderAt, public WriterAt {
public:
    OpenFile(int fd, std::atomic<int>* closes) : fd_(fd), closes_(closes) {}
    ~OpenFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    base::Result<size_t> ReadAt(std::span<char> dst, int64_t offset) override {
        ssize_t n = ::pread(fd_, dst.data(), dst.size(), offset);
        if (n < 0) return base::fail(base::errnoError(errno));
        return static_cast<size_t>(n);
    }
    base::WriteOutcome WriteAt(std::string_view data, int64_t offset) override {
        ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
        if (n < 0) return {.written = 0, .error = base::errnoError(errno)};
        return {.written = static_cast<size_t>(n), .error = {}};
    }
    base::Error Close() override {
        ++*closes_;
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return base::errnoError(errno);
        return {};
    }

private:
    int fd_;
    std::atomic<int>* closes_;
};

class FolderHandler : public RequestHandler {
public:
    explicit FolderHandler(std::filesystem::path root) : root_(std::move(root)) {}

    base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& r) override {
        int fd = ::open(hostPath(r.Filepath).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::fail(base::errnoError(errno));
        return std::make_shared<OpenFile>(fd, &closes);
    }
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
        OpenFlags f = r.Pflags();
        int flags = (f.Read ? O_RDWR : O_WRONLY) | O_CLOEXEC | (f.Creat ? O_CREAT : 0) | (f.Trunc ? O_TRUNC : 0) |
                    (f.Excl ? O_EXCL : 0);
        int fd = ::open(hostPath(r.Filepath).c_str(), flags, 0640);
        if (fd < 0) return base::fail(base::errnoError(errno));
        return std::make_shared<OpenFile>(fd, &closes);
    }
    base::Error Filecmd(const Request& r) override {
        std::string path = hostPath(r.Filepath);
        int rc = 0;
        if (r.Method == "Setstat") {
            AttrFlags a = r.AttributeFlags();
            if (a.Size) rc = ::truncate(path.c_str(), static_cast<off_t>(r.Attrs.Size));
            if (rc == 0 && a.Acmodtime) {
                timeval times[2] = {{static_cast<time_t>(r.Attrs.Atime), 0}, {static_cast<time_t>(r.Attrs.Mtime), 0}};
                rc = ::utimes(path.c_str(), times);
            }
        } else if (r.Method == "Rename") {
            rc = ::rename(path.c_str(), hostPath(r.Target).c_str());
        } else if (r.Method == "Rmdir") {
            rc = ::rmdir(path.c_str());
        } else if (r.Method == "Mkdir") {
            rc = ::mkdir(path.c_str(), 0750);
        } else if (r.Method == "Remove") {
            rc = ::unlink(path.c_str());
        } else {
            return errUnsupported();
        }
        return rc == 0 ? base::Error() : base::errnoError(errno);
    }
    base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override {
        std::string path = hostPath(r.Filepath);
        struct stat st{};
        if (r.Method == "Stat" || r.Method == "Lstat") {
            int rc = r.Method == "Stat" ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
            if (rc != 0) return base::fail(base::errnoError(errno));
            return std::make_shared<VectorLister>(
                std::vector<FileInfo>{infoFromStat(std::filesystem::path(path).filename(), st)});
        }
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return base::fail(base::errnoError(errno));
        std::vector<FileInfo> entries;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back(infoFromStat(name, st));
        }
        ::closedir(dir);
        return std::make_shared<VectorLister>(std::move(entries));
    }
    void InputEnded() override { inputEnded = true; }

    std::atomic<bool> inputEnded{false};
    std::atomic<int> closes{0};

private:
    std::string hostPath(const std::string& clientPath) const {
        std::filesystem::path clean = std::filesystem::path("/" + clientPath).lexically_normal();
        return (root_ / clean.relative_path()).string();
    }

    std::filesystem::path root_;
};

}  // namespace tessaline::sftp::testing
