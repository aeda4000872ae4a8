// The router: which handler serves which path of the admin API.
#pragma once

#include <memory>

#include "api/handler.hpp"
#include "api/resources.hpp"

namespace tessaline::api {

// Serves the routes whose resources exist; any other path is answered 404
// "not found". Rights are not checked here (see authorize); the accounts and
// the configuration serve the checks some resources make themselves.
Handler newRouter(const Resources& resources);

}  // namespace tessaline::api
