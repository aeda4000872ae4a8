// The event record that every file and session operation reports, and the
// names of the event types this system emits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/timetext.hpp"

namespace tessaline::events {

// Event type names.
inline constexpr std::string_view kUpload = "upload";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kMkdir = "mkdir";
inline constexpr std::string_view kTruncate = "truncate";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kConnectionRefused = "connection_refused";
inline constexpr std::string_view kAdminAPI = "admin_api";
// The type of recent-list entries for failed file operations.
inline constexpr std::string_view kError = "error";
// Trigger results are published as this prefix followed by the run's status.
inline constexpr std::string_view kTriggerPrefix = "trigger_";

// One thing that happened, as delivered to WebSocket clients and to the
// trigger engine.
struct Event {
    std::string Type;
    std::string User;
    std::string Path;  // account-relative path; for session events the client's address
    std::string Dest;  // destination of a rename
    int64_t Size = 0;
    std::string Protocol;  // "ftp", "ftps", "sftp"
    std::string Error;
    base::TimePoint Timestamp{};  // the zero value means "not set yet"
    int Depth = 0;  // trigger hops behind this event; never serialised
};

// {"type", "user"?, "path"?, "dest"?, "size"?, "protocol"?, "error"?, "ts"}:
// optional keys are left out when empty or 0; the time is written in UTC.
void to_json(base::OrderedJson& j, const Event& e);

}  // namespace tessaline::events
