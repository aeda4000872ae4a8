// The request handler of one SFTP channel: every request is served through
// the signed-in account's confined file system, built afresh from the
// account's current record, so that deleting or locking an account or
// changing its rights applies from the next request on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/user_manager.hpp"
#include "base/error.hpp"
#include "filesystem/localfs.hpp"
#include "sftp/request.hpp"

namespace tessaline::sftp {

// What every request of one channel shares.
struct shared {
    std::string ip;       // client address, host part
    std::string session;  // session identifier
    // The channel's input has ended: a file still open for writing then
    // belongs to an interrupted upload.
    std::atomic<bool> ending{false};
};

class Handler final : public RequestHandler {
public:
    // maxBytes <= 0: uploads have no size limit.
    Handler(std::shared_ptr<auth::UserManager> mgr, std::string user, std::string protocol, int64_t maxBytes);

    // The client of the channel; set before the first request.
    void SetClient(std::string ip, std::string session);

    base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& request) override;
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& request) override;
    base::Error Filecmd(const Request& request) override;
    base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& request) override;
    void InputEnded() override;

private:
    // The account's file system for one request: fails with "user not
    // found", "account locked" or "protocol not allowed for this account".
    base::Result<filesystem::LocalFS> fileSystem() const;

    const std::shared_ptr<auth::UserManager> mgr;
    const std::string user;
    const std::string protocol;
    const int64_t maxBytes;
    const std::shared_ptr<shared> sh;
};

std::shared_ptr<Handler> NewLiveHandler(std::shared_ptr<auth::UserManager> mgr, std::string user,
                                        std::string protocol, int64_t maxBytes);

}  // namespace tessaline::sftp
