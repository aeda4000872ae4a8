#include "events/event.hpp"

namespace tessaline::events {

void to_json(base::OrderedJson& j, const Event& e) {
    j = base::OrderedJson::object();
    j["type"] = e.Type;
    if (!e.User.empty()) j["user"] = e.User;
    if (!e.Path.empty()) j["path"] = e.Path;
    if (!e.Dest.empty()) j["dest"] = e.Dest;
    if (e.Size != 0) j["size"] = e.Size;
    if (!e.Protocol.empty()) j["protocol"] = e.Protocol;
    if (!e.Error.empty()) j["error"] = e.Error;
    j["ts"] = base::formatRFC3339Nano(e.Timestamp);
}

}  // namespace tessaline::events
