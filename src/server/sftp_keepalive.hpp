// The keep-alive task of one SFTP connection: every interval a keep-alive
// request that wants a reply goes to the client; any answer within the
// reply limit, a refusal included, counts as success and resets the count
// of failures, and the third failure in a row ends the connection.
//
// libssh reports no reply as such, so any SSH packet the client sends after
// the request counts as its answer: a client that sends anything at all is
// alive.
#pragma once

#include <cstdint>

#include "base/timetext.hpp"
#include "ssh/library.hpp"

namespace tessaline::server {

struct KeepAliveSettings {
    base::Duration Interval = std::chrono::seconds(30);
    base::Duration ReplyLimit = std::chrono::seconds(15);
    int MaxFailures = 3;
};

class keepAliveTask {
public:
    enum class Action { None, Probe, Close };

    keepAliveTask(KeepAliveSettings settings, ssh::TimePoint start);

    // Called on every turn of the connection's loop with the number of
    // packets received so far: Probe asks for a keep-alive request to be
    // sent now, Close for the connection to end.
    Action Turn(ssh::TimePoint now, uint64_t packetsReceived);
    // When the next Turn is due at the latest.
    ssh::TimePoint NextTurn() const;

private:
    const ssh::Clock::duration interval_;
    const ssh::Clock::duration replyLimit_;
    const int maxFailures_;
    ssh::TimePoint nextProbe_;
    bool awaiting_ = false;
    ssh::TimePoint probedAt_{};
    uint64_t packetsAtProbe_ = 0;
    int failures_ = 0;
};

}  // namespace tessaline::server
