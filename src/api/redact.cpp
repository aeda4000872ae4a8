#include "api/redact.hpp"

#include <algorithm>

#include "events/webhook.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kHidden = "***";

// What ends a URL inside an error text: white space, quotes, and the
// closing parenthesis of a URL written in parentheses.
constexpr std::string_view kURLEnds = " \t\n\v\f\r\"')";

// Where the next URL of `text` starts at or after `from`, or npos.
size_t findURL(std::string_view text, size_t from) {
    const size_t plain = text.find("http://", from);
    const size_t secure = text.find("https://", from);
    return std::min(plain, secure);
}

std::string redactURLsIn(std::string_view text) {
    std::string out;
    size_t done = 0;
    for (size_t start = findURL(text, 0); start != std::string_view::npos; start = findURL(text, done)) {
        const size_t end = std::min(text.find_first_of(kURLEnds, start), text.size());
        out.append(text.substr(done, start - done));
        out.append(redactURL(text.substr(start, end - start)));
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace

bool canManageWebhooks(const Principal* caller) { return caller != nullptr && caller->can("webhooks"); }

std::string redactURL(std::string_view url) { return events::redactedURL(url).value_or(""); }

config::TriggerConfig redactTrigger(config::TriggerConfig trigger) {
    trigger.Action.URL = redactURL(trigger.Action.URL);
    trigger.Action.Secret.clear();
    for (auto& [name, value] : trigger.Action.Headers) value = kHidden;
    return trigger;
}

events::TriggerResult redactResult(events::TriggerResult result) {
    result.Error = redactURLsIn(result.Error);
    return result;
}

std::vector<events::TriggerResult> redactResults(std::vector<events::TriggerResult> results) {
    for (auto& result : results) result = redactResult(std::move(result));
    return results;
}

}  // namespace tessaline::api
