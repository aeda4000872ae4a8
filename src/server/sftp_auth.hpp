// The password check of SFTP sign-ins.
#pragma once

#include <memory>
#include <string>

#include "auth/signin_cache.hpp"
#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timetext.hpp"
#include "security/bruteforce.hpp"

namespace tessaline::server {

// Checks one password attempt of `user` from `address` (the client's host),
// in this order: the address filters ("ip blocked"), the wrong-password
// blocks ("temporarily blocked"), then the sign-ins `signIns` remembers,
// or a password-check slot, waited for at most `slotWait` or until
// `cancel` ends ("server busy"), the blocks once more while holding the
// slot, then the account store ("invalid credentials").
// Blocks and failed passwords are recorded as "login_failed"; an account
// that may not use SFTP is logged and not counted as a wrong password.
// `protector` may be null.
base::Error sftpPasswordCheck(const std::string& user, const std::string& password, const std::string& address,
                              auth::UserManager& mgr, auth::SignInCache& signIns,
                              security::BruteForceProtector* protector, base::Duration slotWait,
                              const base::ContextPtr& cancel);

}  // namespace tessaline::server
