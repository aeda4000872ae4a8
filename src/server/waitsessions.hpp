#pragma once

#include <functional>

#include "base/timetext.hpp"

namespace tessaline::server {

// Runs `wait` on a thread of its own and waits at most `limit` for it to
// return. True when it returned in time; otherwise it keeps running.
bool waitSessions(std::function<void()> wait, base::Duration limit);

}  // namespace tessaline::server
