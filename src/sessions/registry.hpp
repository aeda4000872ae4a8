// The process-wide list of signed-in sessions over all protocols, with a way
// to close one session or every session of a user.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timetext.hpp"

namespace tessaline::sessions {

struct SessionInfo {
    std::string ID;        // "sess-<unix nanoseconds>-<counter>"
    std::string User;      // account name as signed in
    std::string Protocol;  // "ftp", "ftps" or "sftp"
    std::string Remote;    // client address, host part only
    base::TimePoint StartedAt{};
};

// {"id", "user", "protocol", "remote", "started_at"}; the start is written in
// local time with its offset.
void to_json(base::OrderedJson& j, const SessionInfo& s);

// Closes the connection of one session.
using Closer = std::function<base::Error()>;

// A new session identifier: the current time in nanoseconds since the epoch
// and a counter shared by the whole process.
std::string newSessionID(base::TimePoint now);

class Registry {
public:
    using NowFunc = std::function<base::TimePoint()>;

    explicit Registry(NowFunc now = base::now);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Stores a new session started now; `closer` may be empty.
    std::string Register(std::string_view protocol, std::string_view user, std::string_view remote,
                         Closer closer = {});
    // Forgets a session; unknown IDs are ignored.
    void Unregister(const std::string& id);
    // All sessions, oldest first; equal start times in ID order.
    std::vector<SessionInfo> List() const;
    // Closes one session through its closer and forgets it. A session that
    // is unknown or has no closer fails; a failing closer keeps it listed.
    base::Error Kill(const std::string& id);
    // Kills every session of exactly this user name; failures are ignored.
    void KillByUser(std::string_view user);

private:
    NowFunc now_;
    mutable std::shared_mutex mu_;
    std::map<std::string, SessionInfo> sessions_;
    std::map<std::string, Closer> closers_;
};

// The process-wide registry and its operations.
Registry& registry();
std::string Register(std::string_view protocol, std::string_view user, std::string_view remote, Closer closer = {});
void Unregister(const std::string& id);
std::vector<SessionInfo> List();
base::Error Kill(const std::string& id);
void KillByUser(std::string_view user);

}  // namespace tessaline::sessions
