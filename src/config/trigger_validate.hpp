// The rules a trigger definition must follow before it is accepted.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "config/trigger.hpp"

namespace tessaline::config {

// Longest trigger action time-out, in seconds, and most webhook retries.
inline constexpr int64_t kMaxTriggerTimeout = 300;
inline constexpr int64_t kMaxTriggerRetry = 5;

// Fails when a path pattern is malformed: an unclosed or empty character
// class, a class range without an end, or a trailing escape.
base::Error checkPathGlob(std::string_view pattern);

// The first rule the trigger breaks, or success: name, events, path glob,
// time-out, retries, then the action (script command or webhook URL, method
// and headers).
base::Error ValidateTrigger(const TriggerConfig& trigger);

}  // namespace tessaline::config
