// The operations resources of the admin API: the signed-in sessions, ending
// one of them, and the activity log.
#pragma once

#include <memory>

#include "api/handler.hpp"

namespace tessaline::api {

// GET "/api/sessions": the session registry's list.
void serveSessions(Request& request, Reply& reply);

// POST "/api/session/" + id: ends that session. Only administrators may end
// a session whose user is an administrator; the accounts and the
// configuration say who is one.
Handler sessionKillHandler(std::shared_ptr<config::Config> cfg, std::shared_ptr<auth::UserManager> mgr);

// GET "/api/activity": the newest activity records, filtered by the query's
// "user" and "type" and bounded by its "limit".
void serveActivity(Request& request, Reply& reply);

}  // namespace tessaline::api
