// Storage of the FTP and FTPS services: every file operation runs on the
// signed-in account's confined file system, built afresh from the account's
// current record, so that rights, locks and protocol changes apply at the
// next operation of an open session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/user_manager.hpp"
#include "filesystem/localfs.hpp"
#include "ftpserver/driver.hpp"

namespace tessaline::ftp {

// The owner and group shown in every listing.
inline constexpr const char* kOwner = "tessaline";

// The host of the control connection's client, "" without a session.
std::string remoteIPOf(const ftpserver::Context& ctx);

class Driver final : public ftpserver::Driver {
public:
    // `maxBytes` bounds each upload (0: no limit); `protocol` is "ftp" or "ftps".
    Driver(std::shared_ptr<auth::UserManager> manager, int64_t maxBytes, std::string protocol);

    // The session ID registered for a client address ("host:port"); set by
    // the service to its tracking listener's lookup.
    std::function<std::string(std::string_view remoteAddr)> SessionOf;

    base::Error DeleteDir(ftpserver::Context& ctx, const std::string& path) override;
    base::Error DeleteFile(ftpserver::Context& ctx, const std::string& path) override;
    base::Result<ftpserver::OpenedFile> GetFile(ftpserver::Context& ctx, const std::string& path,
                                                int64_t offset) override;
    base::Result<ftpserver::OpenedFile> GetFileNow(ftpserver::Context& ctx, const std::string& path,
                                                   int64_t offset) override;
    base::Error ListDir(ftpserver::Context& ctx, const std::string& path,
                        const std::function<base::Error(const ftpserver::FileInfo&)>& entry) override;
    base::Error MakeDir(ftpserver::Context& ctx, const std::string& path) override;
    ftpserver::PutOutcome PutFile(ftpserver::Context& ctx, const std::string& path, ftpserver::UploadReader& data,
                                  int64_t offset) override;
    base::Error Rename(ftpserver::Context& ctx, const std::string& from, const std::string& to) override;
    base::Result<ftpserver::FileInfo> Stat(ftpserver::Context& ctx, const std::string& path) override;

private:
    // The file-system view for one operation. Refuses an account that was
    // locked or lost this protocol since it signed in, closing its session
    // with `closeRefused`.
    base::Result<filesystem::LocalFS> localFS(ftpserver::Context& ctx, bool closeRefused = true) const;

    const std::shared_ptr<auth::UserManager> manager;
    const int64_t maxBytes;
    const std::string protocol;
};

}  // namespace tessaline::ftp
