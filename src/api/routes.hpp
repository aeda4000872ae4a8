// The router: which handler serves which path of the admin API.
#pragma once

#include "api/handler.hpp"

namespace tessaline::api {

// Serves the routes whose resources exist; any other path is answered 404
// "not found". Rights are not checked here (see authorize).
Handler newRouter();

}  // namespace tessaline::api
