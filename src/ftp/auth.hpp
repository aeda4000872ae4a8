// The password check of the FTP and FTPS services: address filter,
// wrong-password blocks, the shared password-check slots and the account's
// protocol rights.
#pragma once

#include <memory>
#include <string>

#include "auth/user_manager.hpp"
#include "ftpserver/driver.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::ftp {

class FTPAuth final : public ftpserver::Auth {
public:
    // `bfp` may be null; `protocol` is "ftp" or "ftps".
    FTPAuth(std::shared_ptr<auth::UserManager> manager, std::shared_ptr<security::BruteForceProtector> bfp,
            std::string protocol);

    // An error (blocked address or name, no free check slot) means the
    // password was not checked at all.
    base::Result<bool> CheckPasswd(ftpserver::Context& ctx, const std::string& user,
                                   const std::string& password) override;

private:
    const std::shared_ptr<auth::UserManager> manager;
    const std::shared_ptr<security::BruteForceProtector> bfp;
    const std::string protocol;
};

}  // namespace tessaline::ftp
