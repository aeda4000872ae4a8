#include "config/trigger.hpp"

namespace tessaline::config {

using base::OrderedJson;

void to_json(OrderedJson& j, const TriggerConditions& c) {
    j = OrderedJson::object();
    if (!c.Users.empty()) j["users"] = c.Users;
    if (!c.PathGlob.empty()) j["path-glob"] = c.PathGlob;
    if (c.MaxSizeMB != 0) j["max-size-mb"] = c.MaxSizeMB;
    if (c.MinSizeMB != 0) j["min-size-mb"] = c.MinSizeMB;
}

void from_json(const OrderedJson& j, TriggerConditions& c) {
    base::readMember(j, "users", c.Users);
    base::readMember(j, "path-glob", c.PathGlob);
    base::readMember(j, "max-size-mb", c.MaxSizeMB);
    base::readMember(j, "min-size-mb", c.MinSizeMB);
}

void to_json(OrderedJson& j, const TriggerAction& a) {
    j = OrderedJson::object();
    j["type"] = a.Type;
    if (!a.URL.empty()) j["url"] = a.URL;
    if (!a.Method.empty()) j["method"] = a.Method;
    // A std::map converts in its own (sorted) key order.
    if (!a.Headers.empty()) j["headers"] = a.Headers;
    if (!a.Secret.empty()) j["secret"] = a.Secret;
    if (a.Timeout != 0) j["timeout"] = a.Timeout;
    if (a.Retry != 0) j["retry"] = a.Retry;
    if (!a.Command.empty()) j["command"] = a.Command;
    if (!a.Args.empty()) j["args"] = a.Args;
}

void from_json(const OrderedJson& j, TriggerAction& a) {
    base::readMember(j, "type", a.Type);
    base::readMember(j, "url", a.URL);
    base::readMember(j, "method", a.Method);
    base::readMember(j, "headers", a.Headers);
    base::readMember(j, "secret", a.Secret);
    base::readMember(j, "timeout", a.Timeout);
    base::readMember(j, "retry", a.Retry);
    base::readMember(j, "command", a.Command);
    base::readMember(j, "args", a.Args);
}

void to_json(OrderedJson& j, const TriggerConfig& t) {
    j = OrderedJson::object();
    j["name"] = t.Name;
    j["enabled"] = t.Enabled;
    j["events"] = t.Events;
    if (t.Conditions) j["conditions"] = *t.Conditions;
    j["action"] = t.Action;
}

void from_json(const OrderedJson& j, TriggerConfig& t) {
    base::readMember(j, "name", t.Name);
    base::readMember(j, "enabled", t.Enabled);
    base::readMember(j, "events", t.Events);
    if (const auto it = j.find("conditions"); it != j.end() && !it->is_null()) {
        if (!t.Conditions) t.Conditions.emplace();
        it->get_to(*t.Conditions);
    }
    base::readMember(j, "action", t.Action);
}

}  // namespace tessaline::config
