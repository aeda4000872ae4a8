// What callers who may not manage webhooks see of triggers and their
// results: where a webhook leads and how it signs its requests are hidden.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/principal.hpp"
#include "config/trigger.hpp"
#include "events/trigger_engine.hpp"

namespace tessaline::api {

// Administrators, and callers who are not anonymous and hold the "webhooks"
// right. A missing caller is anonymous.
bool canManageWebhooks(const Principal* caller);

// `url` without user information, query and fragment, and with any path
// other than "" or "/" shown as "/***"; empty when it does not parse.
std::string redactURL(std::string_view url);

// The trigger with its URL redacted, no secret, and "***" for every header
// value (the names stay).
config::TriggerConfig redactTrigger(config::TriggerConfig trigger);

// The result with every URL in its error text redacted. A URL is a run
// that starts with "http://" or "https://" and ends before white space, a
// double quote, an apostrophe or a closing parenthesis.
events::TriggerResult redactResult(events::TriggerResult result);
std::vector<events::TriggerResult> redactResults(std::vector<events::TriggerResult> results);

}  // namespace tessaline::api
