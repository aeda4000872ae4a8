// The password check of the FTP and FTPS services: address filter,
// wrong-password blocks, the shared password-check slots, the account's
// protocol rights and the sign-ins remembered for a while.
#pragma once

#include <memory>
#include <string>

#include "auth/signin_cache.hpp"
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
    // password was not checked at all. A name and password that signed in
    // within the last two minutes, to an account still unlocked, with the
    // same password and still allowed this protocol, sign in again without
    // a check, and so without a slot: a client's further connections cost
    // no more hashes.
    base::Result<bool> CheckPasswd(ftpserver::Context& ctx, const std::string& user,
                                   const std::string& password) override;

private:
    const std::shared_ptr<auth::UserManager> manager;
    const std::shared_ptr<security::BruteForceProtector> bfp;
    const std::string protocol;
    auth::SignInCache signIns;
};

}  // namespace tessaline::ftp
