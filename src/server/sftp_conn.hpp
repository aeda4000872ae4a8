// One SFTP connection from handshake to goodbye.
#pragma once

#include <memory>

#include "auth/user_manager.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/timetext.hpp"
#include "server/sftp_keepalive.hpp"
#include "sftp/worker_pool.hpp"
#include "ssh/connection.hpp"

namespace tessaline::server {

// What every connection of one SFTP service shares.
struct sftpConnSettings {
    std::shared_ptr<auth::UserManager> mgr;
    int64_t maxBytes = 0;  // upload size limit in bytes; 0: none
    std::shared_ptr<base::Logger> log;  // the service log
    std::shared_ptr<sftp::WorkerPool> pool;
    base::Duration handshakeLimit = std::chrono::seconds(30);
    base::Duration subsystemWait = std::chrono::seconds(30);
    KeepAliveSettings keepAlive;
};

// Runs one accepted connection to its end: the handshake, finished within
// the limit counted from `acceptedAt`; the session, registered with a closer
// and reported as "login" and "logout"; up to ten session channels, each
// serving the "sftp" subsystem and nothing else; keep-alives. Ending `ctx`
// closes the connection.
void handleSFTPConn(const base::ContextPtr& ctx, std::unique_ptr<ssh::Connection> conn, ssh::TimePoint acceptedAt,
                    const sftpConnSettings& settings);

}  // namespace tessaline::server
