// The records that statistics and the activity log keep.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/timetext.hpp"

namespace tessaline::api {

// One entry of the recent-events list.
struct EventRecord {
    std::string Type;
    std::string User;
    std::string Path;
    std::string Dest;
    int64_t Size = 0;
    std::string Protocol;
    base::TimePoint Timestamp{};  // the zero value means "not set yet"
    std::string IP;       // not serialised
    std::string Session;  // not serialised
};

// Status values of an ActivityRecord.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

// One entry of the activity log, and what the audit sink receives.
struct ActivityRecord {
    std::string Type;
    std::string User;
    std::string Path;
    std::string Dest;
    int64_t Size = 0;
    std::string Protocol;
    std::string IP;
    std::string Session;
    std::string Status;
    std::string Error;
    base::TimePoint Timestamp{};  // the zero value means "not set yet"
};

// {"type", "user", "path", "dest"?, "size"?, "protocol"?, "ts"}; times in UTC.
void to_json(base::OrderedJson& j, const EventRecord& r);
// {"type", "user", then "path" to "error" each only when set, "ts"}; times in UTC.
void to_json(base::OrderedJson& j, const ActivityRecord& r);

}  // namespace tessaline::api
