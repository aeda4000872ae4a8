#include "ftp/driver.hpp"

#include "api/stats.hpp"
#include "filesystem/file.hpp"
#include "ftpserver/session.hpp"
#include "security/netaddr.hpp"

namespace tessaline::ftp {

namespace {

ftpserver::FileInfo engineInfo(const filesystem::FileInfo& info) {
    ftpserver::FileInfo out;
    out.Name = info.Name;
    out.Size = info.Size;
    out.Mode = info.Mode & 0777;
    out.ModTime = info.ModTime;
    out.IsDir = info.IsDir();
    return out;
}

// Hands the engine's data connection to the file system's upload copy.
class uploadSource final : public filesystem::ByteSource {
public:
    explicit uploadSource(ftpserver::UploadReader& r) : reader(r) {}
    Chunk Read(std::span<char> buffer) override {
        auto c = reader.Read(buffer);
        return {c.n, c.end, std::move(c.error)};
    }

private:
    ftpserver::UploadReader& reader;
};

// Closes the download as soon as it reaches the end of the file, on the
// blocking thread already there, so that the session need not send one
// more call to a blocking thread after every file.
class downloadReader final : public ftpserver::DownloadReader {
public:
    explicit downloadReader(std::unique_ptr<filesystem::Download> d) : download(std::move(d)) {}
    base::Result<size_t> Read(std::span<char> buffer) override { return closeAtEnd(download->Read(buffer)); }
    base::Result<size_t> ReadNow(std::span<char> buffer) override { return closeAtEnd(download->ReadNow(buffer)); }
    base::Error Close() override {
        if (!closed) {
            closed = true;
            closeError = download->Close();
        }
        return closeError;
    }
    bool ClosedAtEnd() const override { return closed; }

private:
    base::Result<size_t> closeAtEnd(base::Result<size_t> got) {
        if (got && *got == 0) (void)Close();
        return got;
    }

    std::unique_ptr<filesystem::Download> download;
    bool closed = false;
    base::Error closeError;
};

}  // namespace

std::string remoteIPOf(const ftpserver::Context& ctx) {
    if (ctx.Sess == nullptr || ctx.Sess->RemoteAddr().empty()) return "";
    return security::TryExtractIP(ctx.Sess->RemoteAddr());
}

Driver::Driver(std::shared_ptr<auth::UserManager> manager_, int64_t maxBytes_, std::string protocol_)
    : manager(std::move(manager_)), maxBytes(maxBytes_), protocol(std::move(protocol_)) {}

base::Result<filesystem::LocalFS> Driver::localFS(ftpserver::Context& ctx, bool closeRefused) const {
    if (ctx.Sess == nullptr || !ctx.Sess->IsLogin()) return base::fail(base::Error("not logged in"));
    const auto account = manager->GetAccount(ctx.Sess->LoginUser());
    if (!account) return base::fail(base::Error("user not found"));
    if (account->Locked) {
        if (closeRefused) ctx.Sess->Close();
        return base::fail(base::Error("account locked"));
    }
    if (!account->AllowsProtocol(protocol)) {
        if (closeRefused) ctx.Sess->Close();
        return base::fail(base::Error("protocol not allowed for this account"));
    }
    filesystem::LocalFS fs(account->Home, account->User, account->Perm, maxBytes, protocol);
    fs.SetClient(remoteIPOf(ctx), SessionOf ? SessionOf(ctx.Sess->RemoteAddr()) : std::string());
    return fs;
}

base::Error Driver::DeleteDir(ftpserver::Context& ctx, const std::string& path) {
    auto fs = localFS(ctx);
    if (!fs) return fs.error();
    return fs->RemoveDir(path);
}

base::Error Driver::DeleteFile(ftpserver::Context& ctx, const std::string& path) {
    auto fs = localFS(ctx);
    if (!fs) return fs.error();
    return fs->RemoveFile(path);
}

base::Error Driver::Rename(ftpserver::Context& ctx, const std::string& from, const std::string& to) {
    auto fs = localFS(ctx);
    if (!fs) return fs.error();
    return fs->Rename(from, to);
}

base::Error Driver::MakeDir(ftpserver::Context& ctx, const std::string& path) {
    auto fs = localFS(ctx);
    if (!fs) return fs.error();
    return fs->Mkdir(path);
}

base::Result<ftpserver::OpenedFile> Driver::GetFile(ftpserver::Context& ctx, const std::string& path,
                                                    int64_t offset) {
    auto fs = localFS(ctx);
    if (!fs) return base::fail(fs.error());
    auto opened = fs->OpenReader(path, offset);
    if (!opened) return base::fail(opened.error());
    return ftpserver::OpenedFile{opened->size, std::make_unique<downloadReader>(std::move(opened->download))};
}

base::Result<ftpserver::OpenedFile> Driver::GetFileNow(ftpserver::Context& ctx, const std::string& path,
                                                       int64_t offset) {
    // A refusal is GetFile's to act on.
    auto fs = localFS(ctx, false);
    if (!fs) return base::fail(fs.error());
    auto opened = fs->OpenReaderNow(path, offset);
    if (!opened) return base::fail(opened.error());
    return ftpserver::OpenedFile{opened->size, std::make_unique<downloadReader>(std::move(opened->download))};
}

base::Error Driver::ListDir(ftpserver::Context& ctx, const std::string& path,
                            const std::function<base::Error(const ftpserver::FileInfo&)>& entry) {
    auto fs = localFS(ctx);
    if (!fs) return fs.error();
    auto entries = fs->List(path);
    if (!entries) return entries.error();
    for (const auto& info : *entries)
        if (base::Error err = entry(engineInfo(info))) return err;
    return {};
}

base::Result<ftpserver::FileInfo> Driver::Stat(ftpserver::Context& ctx, const std::string& path) {
    auto fs = localFS(ctx);
    if (!fs) return base::fail(fs.error());
    auto st = fs->Stat(path);
    if (!st.info) return base::fail(st.info.error());
    return engineInfo(*st.info);
}

ftpserver::PutOutcome Driver::PutFile(ftpserver::Context& ctx, const std::string& path,
                                      ftpserver::UploadReader& data, int64_t offset) {
    auto fs = localFS(ctx);
    if (!fs) return {0, fs.error()};
    if (ctx.Cmd == "APPE" && offset < 0) {
        auto end = fs->AppendOffset(path);
        if (!end) {
            api::RecordFailureFrom("upload", fs->GetUser(), path, protocol, remoteIPOf(ctx),
                                   SessionOf ? SessionOf(ctx.Sess->RemoteAddr()) : std::string(), end.error());
            return {0, end.error()};
        }
        offset = *end;
    } else if (offset < 0) {
        offset = 0;
    }
    uploadSource source(data);
    auto out = fs->WriteAt(path, source, offset);
    return {out.written, std::move(out.error)};
}

}  // namespace tessaline::ftp
