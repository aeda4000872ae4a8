// Who is calling the admin API.
#pragma once

#include <string>

#include "auth/account.hpp"

namespace tessaline::api {

// A request that carries no principal is treated as an anonymous one with
// nothing else set.
struct Principal {
    std::string User;  // the account name as stored; empty in public mode
    bool Admin = false;
    bool Anonymous = false;
    auth::Account Account;
};

}  // namespace tessaline::api
