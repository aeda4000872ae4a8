// The rules that hold callers of the account routes who are not
// administrators: they cannot create or touch administrators, hand out
// rights they do not hold, place homes outside an account's own folder, or
// widen their own account. Administrators are held only by the home rules
// that keep every home inside the server root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/principal.hpp"
#include "auth/user_manager.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline::api {

// A home rule broken by a caller who is not an administrator; answered 403,
// while other home errors are answered 400.
inline constexpr base::ErrorKind kHomeOutsideOwnFolder{"home outside the account's own directory"};

class Delegation {
public:
    // Reads the root and the administrator names and groups once, under the
    // configuration's read lock.
    Delegation(const config::Config& cfg, const auth::UserManager& mgr, const Principal& caller);

    // A caller who is not an administrator may not create an account named
    // like one of AdminUsers (after normalisation).
    base::Error checkNewName(std::string_view name) const;
    // Administrator flag, administrator groups and resource rights the
    // caller may hand out.
    base::Error checkGrant(bool adminWanted, const std::vector<std::string>& groups,
                           const auth::ResourcePerms& rights) const;
    // Whether the caller may change the existing account `name`; an unknown
    // name passes (the change itself then fails).
    base::Error checkTarget(const std::string& name) const;
    // The home to store for `name`: `home` (or the name's own folder when
    // empty) resolved under the root; empty when no root is configured and
    // no home given.
    base::Result<std::string> resolveHome(std::string_view home, const std::string& name) const;
    // A caller who is not an administrator may not give `name` the home of
    // another account.
    base::Error checkHomeCollision(const std::string& name, const std::string& home) const;
    // What a caller who is not an administrator may not change on their own
    // account. `homeGiven`: the request named a home.
    base::Error checkSelfModify(bool homeGiven, const auth::Account& before, const auth::Account& after) const;

private:
    // The account's own folder under the root, link-resolved.
    base::Result<std::string> ownFolder(const std::string& name) const;

    const config::Config& cfg_;
    const auth::UserManager& mgr_;
    const Principal& caller_;
    std::string root_;
    std::vector<std::string> adminUsers_;
    std::vector<std::string> adminGroups_;
};

}  // namespace tessaline::api
