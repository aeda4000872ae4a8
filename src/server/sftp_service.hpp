// The SFTP service: SSH with password sign-in only, the generated host
// keys, and an accept loop that filters addresses and enforces the
// connection limits.
#pragma once

#include <memory>

#include "auth/user_manager.hpp"
#include "base/error.hpp"
#include "base/timetext.hpp"
#include "config/config.hpp"
#include "security/bruteforce.hpp"
#include "server/service.hpp"
#include "server/sftp_keepalive.hpp"

namespace tessaline::server {

// The service's time limits; tests shorten them.
struct SFTPTimings {
    // Handshake and sign-in, counted from the accept.
    base::Duration Handshake = std::chrono::seconds(30);
    // Waiting for a password-check slot.
    base::Duration AuthSlotWait = std::chrono::seconds(30);
    // Waiting for the "sftp" subsystem request on a new channel.
    base::Duration SubsystemWait = std::chrono::seconds(30);
    KeepAliveSettings KeepAlive;
};

// Loads the host keys, binds the listening socket and opens the service
// log; the service's serve operation runs the accept loop until its
// context ends.
base::Result<Service> PrepareSFTP(const std::shared_ptr<config::Config>& cfg,
                                  const std::shared_ptr<auth::UserManager>& mgr,
                                  const std::shared_ptr<security::BruteForceProtector>& protector,
                                  const Features& features);

// PrepareSFTP with other time limits.
base::Result<Service> prepareSFTPWith(const std::shared_ptr<config::Config>& cfg,
                                      const std::shared_ptr<auth::UserManager>& mgr,
                                      const std::shared_ptr<security::BruteForceProtector>& protector,
                                      const Features& features, const SFTPTimings& timings);

}  // namespace tessaline::server
