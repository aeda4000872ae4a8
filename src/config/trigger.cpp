#include "config/trigger.hpp"

namespace tessaline::config {

namespace {

using base::OrderedJson;

// The members of a JSON object; any other JSON value throws type_error.
const OrderedJson::object_t& membersOf(const OrderedJson& j) { return j.get_ref<const OrderedJson::object_t&>(); }

// Decodes the value under `key` into `out` when the key is present and not
// null; otherwise `out` keeps what it holds.
template <typename T>
void decodeMember(const OrderedJson::object_t& members, const std::string& key, T& out) {
    const auto it = members.find(key);
    if (it != members.end() && !it->second.is_null()) it->second.get_to(out);
}

}  // namespace

void to_json(OrderedJson& j, const TriggerConditions& c) {
    j = OrderedJson::object();
    if (!c.Users.empty()) j["users"] = c.Users;
    if (!c.PathGlob.empty()) j["path-glob"] = c.PathGlob;
    if (c.MaxSizeMB != 0) j["max-size-mb"] = c.MaxSizeMB;
    if (c.MinSizeMB != 0) j["min-size-mb"] = c.MinSizeMB;
}

void from_json(const OrderedJson& j, TriggerConditions& c) {
    const auto& members = membersOf(j);
    decodeMember(members, "users", c.Users);
    decodeMember(members, "path-glob", c.PathGlob);
    decodeMember(members, "max-size-mb", c.MaxSizeMB);
    decodeMember(members, "min-size-mb", c.MinSizeMB);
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
    const auto& members = membersOf(j);
    decodeMember(members, "type", a.Type);
    decodeMember(members, "url", a.URL);
    decodeMember(members, "method", a.Method);
    decodeMember(members, "headers", a.Headers);
    decodeMember(members, "secret", a.Secret);
    decodeMember(members, "timeout", a.Timeout);
    decodeMember(members, "retry", a.Retry);
    decodeMember(members, "command", a.Command);
    decodeMember(members, "args", a.Args);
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
    const auto& members = membersOf(j);
    decodeMember(members, "name", t.Name);
    decodeMember(members, "enabled", t.Enabled);
    decodeMember(members, "events", t.Events);
    if (const auto it = members.find("conditions"); it != members.end() && !it->second.is_null()) {
        if (!t.Conditions) t.Conditions.emplace();
        it->second.get_to(*t.Conditions);
    }
    decodeMember(members, "action", t.Action);
}

}  // namespace tessaline::config
