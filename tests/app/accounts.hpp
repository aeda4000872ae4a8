// A desktop account that may read and list, with a stored hash or none.
#pragma once

#include <string>
#include <utility>

#include "app/profile.hpp"

namespace tessaline::app::testing {

inline Account account(std::string user, std::string hash = "") {
    Account a;
    a.User = std::move(user);
    a.Read = true;
    a.List = true;
    a.hash = std::move(hash);
    a.HasPassword = !a.hash.empty();
    return a;
}

}  // namespace tessaline::app::testing
