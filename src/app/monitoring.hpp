// What the monitoring and integration screens show: one snapshot of the
// running servers (sessions, counters, connections, recent events, blocks,
// webhook deliveries) and the answer of an admin API request tried inside
// the program. Times are milliseconds since 1970-01-01 UTC; lists are
// written as [] when empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tessaline::app {

// One signed-in session.
struct Connection {
    std::string ID;
    std::string User;
    std::string Protocol;
    std::string Remote;
    int64_t Since = 0;
};

// One entry of the recent events.
struct Activity {
    std::string Type;
    std::string User;
    std::string Path;
    std::string Dest;
    int64_t Size = 0;
    std::string Protocol;
    int64_t At = 0;
};

// A block after wrong passwords that has not ended yet.
struct Blocked {
    std::string Kind;  // "ip" or "user"
    std::string Name;  // the address or the user key
    int64_t Until = 0;
};

// One run of a trigger, webhook or script.
struct Delivery {
    std::string Webhook;  // the trigger's name
    std::string Event;    // the triggering event's type
    std::string Path;     // the triggering event's path
    bool OK = false;
    std::string Error;
    int64_t At = 0;
};

struct DashboardView {
    bool Running = false;
    int64_t Since = 0;  // when the statistics of this run started
    int64_t Sessions = 0;
    int64_t FTP = 0;
    int64_t FTPS = 0;
    int64_t SFTP = 0;
    int64_t Uploads = 0;
    int64_t Downloads = 0;
    int64_t Deletes = 0;
    int64_t Errors = 0;
    int64_t BytesUp = 0;
    int64_t BytesDown = 0;
    std::vector<Connection> Connections;  // newest first
    std::vector<Activity> Recent;         // newest first, at most 50
    std::vector<app::Blocked> Blocked;    // latest end first
    std::vector<Delivery> Deliveries;     // newest first, at most 20
};

// The answer of an admin API request tried from the program.
struct APIResult {
    int64_t Status = 0;
    std::string ContentType;
    std::string Body;  // JSON re-indented with two spaces; at most kTryAPIBodyLimit bytes
    int64_t Millis = 0;
    bool Truncated = false;
};

// The longest body an API trial shows.
inline constexpr size_t kTryAPIBodyLimit = 262144;

void to_json(base::OrderedJson& j, const Connection& c);
void to_json(base::OrderedJson& j, const Activity& a);
void to_json(base::OrderedJson& j, const Blocked& b);
void to_json(base::OrderedJson& j, const Delivery& d);
void to_json(base::OrderedJson& j, const DashboardView& v);
void to_json(base::OrderedJson& j, const APIResult& r);

}  // namespace tessaline::app
