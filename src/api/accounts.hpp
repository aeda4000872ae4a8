// The account resources of the admin API: listing and creating accounts,
// and reading, changing, locking, unlocking, deleting one account and
// setting its password. Callers who are not administrators are held by the
// delegation rules (delegation.hpp). Every successful change reaches the
// account store, ends the user's sessions and event streams where access
// shrank or changed, and is copied into the configuration, saved and
// announced (Resources::persist).
#pragma once

#include "api/handler.hpp"
#include "api/resources.hpp"

namespace tessaline::api {

// "/api/accounts": GET lists every account by name, POST creates one.
Handler accountListHandler(const Resources& resources);

// "/api/account/" + name: GET shows it, PUT changes it, POST with
// "/lock", "/unlock", "/delete" or "/reset-password" acts on it.
Handler accountHandler(const Resources& resources);

}  // namespace tessaline::api
