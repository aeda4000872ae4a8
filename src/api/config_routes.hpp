// The settings resource of the admin API: the public view of the
// configuration, and the few settings that may change while the servers
// run (the command log files and the address allow and block lists).
#pragma once

#include "api/handler.hpp"
#include "api/resources.hpp"

namespace tessaline::api {

// GET "/api/config": the public view. POST "/api/config": a JSON object of
// settings to change, all checked before any is stored; only
// administrators may change log file paths. New address lists take effect
// at once: sessions and event streams from addresses no longer allowed are
// ended.
Handler configHandler(Resources resources);

}  // namespace tessaline::api
