// The plain FTP and the FTPS (explicit TLS) services: the FTP engine over
// the shared root, behind the tracking listener.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "ftpserver/options.hpp"
#include "server/cmdlog.hpp"
#include "server/service.hpp"

namespace tessaline::server {

inline constexpr const char* kFTPWelcome = "Welcome to Tessaline FTP (insecure). Prefer FTPS/SFTP.";
inline constexpr const char* kFTPSWelcome = "Welcome to Tessaline FTPS (explicit TLS)";

base::Result<Service> PrepareFTP(const std::shared_ptr<config::Config>& cfg,
                                 const std::shared_ptr<auth::UserManager>& mgr,
                                 const std::shared_ptr<security::BruteForceProtector>& bfp, const Features& features);
base::Result<Service> PrepareFTPS(const std::shared_ptr<config::Config>& cfg,
                                  const std::shared_ptr<auth::UserManager>& mgr,
                                  const std::shared_ptr<security::BruteForceProtector>& bfp, const Features& features);

// Builds the engine server and binds its tracked listener on
// options.Hostname:options.Port. `file` (may be null) is closed when the
// service ends or fails to start.
base::Result<Service> newFTPService(const std::string& name, ftpserver::Options options, const std::string& protocol,
                                    std::shared_ptr<security::ConnLimiter> limiter,
                                    std::shared_ptr<base::Logger> log, std::shared_ptr<rotatingFile> file);

// The passive port range as "A-B" (50000-50100 when none is configured),
// logged to `log`.
base::Result<std::string> passivePorts(const config::Config& cfg, base::Logger& log, std::string_view name);

// What PASV announces for a listening address: "" (the address the client
// connected to) for no address or an unspecified one, else the text itself.
std::string publicIP(std::string_view address);

}  // namespace tessaline::server
