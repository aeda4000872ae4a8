// Trigger definitions: which events fire an automation rule, under which
// conditions, and the webhook or script it runs. The same JSON form is used
// in the configuration file, the admin API and the desktop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tessaline::config {

struct TriggerConditions {
    std::vector<std::string> Users;  // when not empty, the event's user must be one of them
    std::string PathGlob;
    int64_t MaxSizeMB = 0;  // applies when >= 1
    int64_t MinSizeMB = 0;  // applies when >= 1

    bool operator==(const TriggerConditions&) const = default;
};

struct TriggerAction {
    std::string Type;  // "webhook" or "script"
    std::string URL;
    std::string Method;  // empty means POST
    std::map<std::string, std::string> Headers;
    std::string Secret;  // webhook signing key
    int64_t Timeout = 0;  // seconds; 0 means the default for the type
    int64_t Retry = 0;    // webhook retries after the first attempt
    std::string Command;
    std::vector<std::string> Args;

    bool operator==(const TriggerAction&) const = default;
};

struct TriggerConfig {
    std::string Name;
    bool Enabled = false;
    std::vector<std::string> Events;
    std::optional<TriggerConditions> Conditions;
    TriggerAction Action;
    // The webhook may reach the local network. Granted only by the desktop,
    // so it is never read from JSON nor written to it.
    bool LocalNetwork = false;

    bool operator==(const TriggerConfig&) const = default;
};

// JSON forms, keys in field order; empty, absent and zero values are left
// out except "name", "enabled", "events", "action" and the action's "type".
// Decoding sets only the fields whose keys are present and not null, ignores
// unknown keys, and throws nlohmann's type_error on a value of the wrong type.
void to_json(base::OrderedJson& j, const TriggerConditions& c);
void from_json(const base::OrderedJson& j, TriggerConditions& c);
void to_json(base::OrderedJson& j, const TriggerAction& a);
void from_json(const base::OrderedJson& j, TriggerAction& a);
void to_json(base::OrderedJson& j, const TriggerConfig& t);
void from_json(const base::OrderedJson& j, TriggerConfig& t);

}  // namespace tessaline::config
