#include "api/records.hpp"

namespace tessaline::api {

namespace {

void putIfSet(base::OrderedJson& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

}  // namespace

void to_json(base::OrderedJson& j, const EventRecord& r) {
    j = base::OrderedJson::object();
    j["type"] = r.Type;
    j["user"] = r.User;
    j["path"] = r.Path;
    putIfSet(j, "dest", r.Dest);
    if (r.Size != 0) j["size"] = r.Size;
    putIfSet(j, "protocol", r.Protocol);
    j["ts"] = base::formatRFC3339Nano(r.Timestamp);
}

void to_json(base::OrderedJson& j, const ActivityRecord& r) {
    j = base::OrderedJson::object();
    j["type"] = r.Type;
    j["user"] = r.User;
    putIfSet(j, "path", r.Path);
    putIfSet(j, "dest", r.Dest);
    if (r.Size != 0) j["size"] = r.Size;
    putIfSet(j, "protocol", r.Protocol);
    putIfSet(j, "ip", r.IP);
    putIfSet(j, "session", r.Session);
    putIfSet(j, "status", r.Status);
    putIfSet(j, "error", r.Error);
    j["ts"] = base::formatRFC3339Nano(r.Timestamp);
}

}  // namespace tessaline::api
