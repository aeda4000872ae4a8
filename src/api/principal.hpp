// Who is calling the admin API.
#pragma once

#include <string>
#include <string_view>

#include "auth/account.hpp"

namespace tessaline::api {

// A request that carries no principal is treated as an anonymous one with
// nothing else set.
struct Principal {
    std::string User;  // the account name as stored; empty in public mode
    bool Admin = false;
    bool Anonymous = false;
    auth::Account Account;

    // Administrators may do everything, anonymous callers nothing else; other
    // callers what their account's resource rights allow.
    bool can(std::string_view right) const {
        if (Admin) return true;
        if (Anonymous) return false;
        return Account.HasResourcePerm(right);
    }
};

}  // namespace tessaline::api
