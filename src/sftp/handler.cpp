#include "sftp/handler.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.hpp"

namespace tessaline::sftp {
namespace {

FileInfo toEngine(const filesystem::FileInfo& info) {
    FileInfo out;
    out.Name = info.Name;
    out.Size = info.Size;
    out.Mode = static_cast<uint32_t>(info.Mode);
    out.ModTime = info.ModTime;
    return out;
}

// A listing served page by page.
class FileInfoList final : public ListerAt {
public:
    explicit FileInfoList(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}

    base::Result<ListPage> ListAt(std::span<FileInfo> dst, int64_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) >= entries_.size()) return ListPage{0, true};
        const auto start = static_cast<size_t>(offset);
        const size_t n = std::min(dst.size(), entries_.size() - start);
        std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(start), n, dst.begin());
        return ListPage{n, start + n == entries_.size()};
    }

private:
    std::vector<FileInfo> entries_;
};

class downloadReader final : public ReaderAt {
public:
    explicit downloadReader(std::unique_ptr<filesystem::Download> d) : d_(std::move(d)) {}
    base::Result<size_t> ReadAt(std::span<char> dst, int64_t offset) override { return d_->ReadAt(dst, offset); }
    base::Error Close() override { return d_->Close(); }

private:
    std::unique_ptr<filesystem::Download> d_;
};

// The writer of one upload. An existing file opened without truncation can
// only grow: writing inside its old content would let a client mistake a
// rewrite for a resume. Close decides the upload's outcome once.
class closingWriterAt final : public WriterAt {
public:
    closingWriterAt(std::unique_ptr<filesystem::LimitedWriterAt> w_, filesystem::FilePtr f_,
                    std::optional<filesystem::Replacement> up_, filesystem::LocalFS fs_, std::shared_ptr<shared> sh_,
                    std::string path_, int64_t before_)
        : w(std::move(w_)),
          f(std::move(f_)),
          up(std::move(up_)),
          fs(std::move(fs_)),
          sh(std::move(sh_)),
          path(std::move(path_)),
          before(before_) {}

    base::WriteOutcome WriteAt(std::string_view data, int64_t offset) override {
        if (!up && offset < before)
            return {0, base::Error("a resumed upload must continue at the end of the file, not rewrite its start")};
        base::WriteOutcome out = w->WriteAt(data, offset);
        sent.fetch_add(static_cast<int64_t>(out.written));
        return out;
    }

    base::Error Close() override {
        std::call_once(once, [this] { result = finish(); });
        return result;
    }

private:
    base::Error finish() {
        if (w->Exceeded()) {
            const base::Error tooLarge("upload exceeds max size limit");
            base::Error err;
            if (up) {
                up->Discard();
            } else if (before > 0) {
                err = f->Truncate(before);
                base::Error closed = f->Close();
                if (!err) err = closed;
            } else {
                (void)f->Close();
                err = fs.RemoveUpload(path);
            }
            fs.RecordFailure("upload", path, tooLarge);
            return err ? err : tooLarge;
        }
        if (sh->ending.load()) {
            if (!up) {
                (void)f->Close();  // what arrived stays, ready to be resumed
            } else if (!up->IsNew() || sent.load() == 0) {
                up->Discard();
            } else {
                up->KeepPartial();
            }
            const base::Error interrupted("the connection ended before the upload finished");
            fs.RecordFailure("upload", path, interrupted);
            return interrupted;
        }
        int64_t size = 0;
        if (auto info = f->Stat()) size = info->Size;
        if (base::Error err = up ? up->Commit() : f->Close()) return err;
        // Opening an existing file and writing nothing is no upload.
        if (sent.load() > 0 || before == 0) fs.RecordUploadBytes(path, size, sent.load());
        return {};
    }

    std::unique_ptr<filesystem::LimitedWriterAt> w;
    filesystem::FilePtr f;
    std::optional<filesystem::Replacement> up;
    filesystem::LocalFS fs;
    std::shared_ptr<shared> sh;
    std::string path;
    int64_t before;
    std::atomic<int64_t> sent{0};
    std::once_flag once;
    base::Error result;
};

}  // namespace

Handler::Handler(std::shared_ptr<auth::UserManager> mgr_, std::string user_, std::string protocol_, int64_t maxBytes_)
    : mgr(std::move(mgr_)),
      user(std::move(user_)),
      protocol(std::move(protocol_)),
      maxBytes(maxBytes_),
      sh(std::make_shared<shared>()) {}

std::shared_ptr<Handler> NewLiveHandler(std::shared_ptr<auth::UserManager> mgr, std::string user,
                                        std::string protocol, int64_t maxBytes) {
    return std::make_shared<Handler>(std::move(mgr), std::move(user), std::move(protocol), maxBytes);
}

void Handler::SetClient(std::string ip, std::string session) {
    sh->ip = std::move(ip);
    sh->session = std::move(session);
}

void Handler::InputEnded() { sh->ending.store(true); }

base::Result<filesystem::LocalFS> Handler::fileSystem() const {
    std::optional<auth::Account> account = mgr->GetAccount(user);
    if (!account) return base::fail(base::Error("user not found"));
    if (account->Locked) return base::fail(base::Error("account locked", auth::kAccountLocked));
    if (!account->AllowsProtocol(protocol))
        return base::fail(base::Error("protocol not allowed for this account", auth::kProtocolNotAllowed));
    filesystem::LocalFS fs =
        filesystem::NewLocalFSWithProtocol(account->Home, account->User, account->Perm, maxBytes, protocol);
    fs.SetClient(sh->ip, sh->session);
    return fs;
}

base::Result<std::shared_ptr<ReaderAt>> Handler::Fileread(const Request& request) {
    auto fs = fileSystem();
    if (!fs) return base::fail(fs.error());
    const std::string& path = request.Filepath;
    auto failed = [&](const base::Error& err) {
        fs->RecordFailure("download", path, err);
        return base::fail(err);
    };
    if (base::Error err = fs->Ensure("read")) return failed(err);
    auto file = fs->OpenFile(path, O_RDONLY, 0);
    if (!file) return failed(file.error());
    auto info = (*file)->Stat();
    if (!info || info->IsDir()) {
        (void)(*file)->Close();
        return failed(info ? base::Error("is a directory") : info.error());
    }
    return std::make_shared<downloadReader>(filesystem::NewDownload(std::move(*file), *fs, path, info->Size));
}

base::Result<std::shared_ptr<WriterAt>> Handler::Filewrite(const Request& request) {
    auto fs = fileSystem();
    if (!fs) return base::fail(fs.error());
    const std::string& path = request.Filepath;
    auto failed = [&](const base::Error& err) {
        fs->RecordFailure("upload", path, err);
        return base::fail(err);
    };
    if (base::Error err = fs->Ensure("write")) return failed(err);

    std::optional<filesystem::Replacement> up;
    filesystem::FilePtr file;
    if (request.Pflags().Trunc) {
        auto opened = fs->OpenReplace(path);
        if (!opened) return failed(opened.error());
        up.emplace(std::move(*opened));
        file = up->File();
    } else {
        // Append adds nothing: every write names its offset.
        auto opened = fs->OpenFile(path, O_WRONLY | O_CREAT, filesystem::kUploadMode);
        if (!opened) return failed(opened.error());
        file = std::move(*opened);
    }
    auto info = file->Stat();
    if (!info) {
        if (up) {
            up->Discard();
        } else {
            (void)file->Close();
        }
        return failed(info.error());
    }
    const int64_t before = up ? 0 : info->Size;
    auto writer = filesystem::NewLimitedWriterAt(file, info->Size, maxBytes);
    return std::make_shared<closingWriterAt>(std::move(writer), std::move(file), std::move(up), std::move(*fs), sh,
                                             path, before);
}

base::Error Handler::Filecmd(const Request& request) {
    auto fs = fileSystem();
    if (!fs) return fs.error();
    const std::string& method = request.Method;
    const std::string& path = request.Filepath;
    if (method == "Setstat") {
        if (base::Error err = fs->Ensure("write")) return err;
        // Permission and owner changes are not this server's to make.
        const AttrFlags attrs = request.AttributeFlags();
        if (attrs.Size) {
            if (base::Error err = fs->Truncate(path, static_cast<int64_t>(request.Attrs.Size))) return err;
        }
        if (attrs.Acmodtime) {
            const base::TimePoint atime{std::chrono::seconds(request.Attrs.Atime)};
            const base::TimePoint mtime{std::chrono::seconds(request.Attrs.Mtime)};
            if (base::Error err = fs->Chtimes(path, atime, mtime)) return err;
        }
        return {};
    }
    if (method == "Rename") return fs->Rename(path, request.Target);
    if (method == "Rmdir") return fs->RemoveDir(path);
    if (method == "Mkdir") return fs->Mkdir(path);
    if (method == "Remove") return fs->RemoveFile(path);
    if (method == "Stat" || method == "Lstat") {
        filesystem::StatResult st = fs->Stat(path);
        return st.info ? base::Error() : st.info.error();
    }
    if (method == "Link" || method == "Symlink" || method == "Readlink") return errUnsupported();
    return base::errorf("unsupported SFTP method: %s", method);
}

base::Result<std::shared_ptr<ListerAt>> Handler::Filelist(const Request& request) {
    auto fs = fileSystem();
    if (!fs) return base::fail(fs.error());
    if (request.Method == "Stat" || request.Method == "Lstat") {
        // Links inside the home are followed for both.
        filesystem::StatResult st = fs->Stat(request.Filepath);
        if (!st.info) return base::fail(st.info.error());
        return std::make_shared<FileInfoList>(std::vector<FileInfo>{toEngine(*st.info)});
    }
    auto entries = fs->List(request.Filepath);
    if (!entries) return base::fail(entries.error());
    std::vector<FileInfo> infos;
    infos.reserve(entries->size());
    for (const auto& entry : *entries) infos.push_back(toEngine(entry));
    return std::make_shared<FileInfoList>(std::move(infos));
}

}  // namespace tessaline::sftp
