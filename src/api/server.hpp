// The admin API server: an HTTP server on its own port that lets scripts
// and tools manage the running server, with Basic authentication against
// the file servers' accounts.
#pragma once

#include <memory>
#include <vector>

#include "api/options.hpp"
#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace tessaline::api {

// The start-up check of the API settings: the public-mode rule and the
// transport choice (plain HTTP on loopback or when asked for, otherwise TLS
// with the administrator's certificate files or the program's own). Nothing
// to check when APIPort is 0.
base::Error ValidateConfig(const config::Config& cfg);

// Serves the API on APIListen:APIPort until `ctx` ends; blocks the calling
// thread. Returns at once when APIPort is 0. After `ctx` ends the server
// shuts down gracefully within 5 seconds; the result is then that of the
// shutdown. Otherwise the error of listening or serving.
base::Error Run(const base::ContextPtr& ctx, std::shared_ptr<config::Config> cfg,
                std::shared_ptr<auth::UserManager> mgr, const std::vector<Option>& list = {});

}  // namespace tessaline::api
