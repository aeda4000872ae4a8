// A desktop service reached through the operation surface, as the bridges
// in front of the user interface reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/operations.hpp"
#include "app/service_fixture.hpp"
#include "config/trigger.hpp"

namespace tessaline::app::testing {

using Json = base::OrderedJson;

struct Surface {
    Fixture f;
    std::shared_ptr<Service> service = f.service();
    Operations ops{service};

    ~Surface() { (void)service->ServiceShutdown(); }

    base::Result<Json> call(std::string_view op, const Json& args = Json::array()) const {
        return ops.Call(op, args);
    }
    // The error message of a call; empty when it succeeded.
    std::string failure(std::string_view op, const Json& args = Json::array()) const {
        auto result = call(op, args);
        return result ? std::string() : result.error().message();
    }
    // The value of the last event of that name the host got; null for none.
    Json lastEvent(std::string_view name) const {
        std::lock_guard lock(f.host->mu);
        Json last;
        for (const auto& [event, value] : f.host->events)
            if (event == name) last = value;
        return last;
    }
    uint64_t version() const { return (*call("State"))["profileVersion"].get<uint64_t>(); }
    // Starts sharing `setup` at the current version; the error message or "".
    std::string start(const Profile& setup) const { return failure("Start", Json::array({Json(setup), version()})); }
};

// The names of trigger definitions, in order.
inline std::vector<std::string> namesOf(const std::vector<config::TriggerConfig>& triggers) {
    std::vector<std::string> names;
    for (const auto& t : triggers) names.push_back(t.Name);
    return names;
}

inline std::vector<std::string> namesOf(const std::vector<Webhook>& webhooks) {
    std::vector<std::string> names;
    for (const auto& w : webhooks) names.push_back(w.Name);
    return names;
}

// The "name" of each webhook of a setup's JSON form.
inline std::vector<std::string> webhookNamesOf(const Json& profile) {
    std::vector<std::string> names;
    for (const auto& w : profile.at("webhooks")) names.push_back(w.at("name").get<std::string>());
    return names;
}

}  // namespace tessaline::app::testing
