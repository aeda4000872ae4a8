// The configuration of an FTP server and the shape of its commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ftpserver/driver.hpp"
#include "ftpserver/logger.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tessaline::ftpserver {

class Session;

// A command of the command table. Execute runs once the session has
// checked the flags; it answers the client itself.
class Command {
public:
    virtual ~Command() = default;
    virtual boost::asio::awaitable<void> Execute(Session& sess, std::string param) = 0;
    virtual bool IsExtend() const = 0;      // listed in FEAT
    virtual bool RequireAuth() const = 0;   // needs a logged-in user
    virtual bool RequireParam() const = 0;  // needs a non-empty parameter
};
using CommandTable = std::map<std::string, std::shared_ptr<Command>>;

// The built-in table of 49 commands; aliases share one object.
CommandTable DefaultCommands();

// The time limits of sessions and data connections. The product keeps the
// defaults; tests shorten them.
struct Timeouts {
    std::chrono::nanoseconds PreLoginIdle = std::chrono::seconds(30);   // control reads before login
    std::chrono::nanoseconds LoggedInIdle = std::chrono::seconds(300);  // control reads after login
    std::chrono::nanoseconds TLSHandshake = std::chrono::seconds(30);   // control and passive data
    std::chrono::nanoseconds PassiveAccept = std::chrono::seconds(60);  // from PASV/EPSV to the client's connect
    std::chrono::nanoseconds DataIdle = std::chrono::seconds(300);      // each data read or write
    std::chrono::nanoseconds ActiveConnect = std::chrono::seconds(10);  // PORT/EPRT/LPRT connecting back
};

struct Options {
    CommandTable Commands;                     // default: DefaultCommands()
    std::shared_ptr<ftpserver::Driver> Driver;  // storage
    std::shared_ptr<ftpserver::Auth> Auth;      // password check, unless the driver is an Auth
    std::shared_ptr<ftpserver::Perm> Perm;      // required
    std::string Name;                           // shown by STAT; default kDefaultName
    std::string Hostname;                       // default "::"
    std::string PublicIP;                       // announced by PASV instead of the local address
    std::string PassivePorts;                   // "A-B" or one port; empty: any
    int Port = 0;                               // default 2121
    bool TLS = false;                           // TLS is offered
    std::string CertFile;                       // used when TLS is set without TLSConfig
    std::string KeyFile;
    std::shared_ptr<boost::asio::ssl::context> TLSConfig;  // used as it is when given
    bool ExplicitFTPS = false;  // TLS by AUTH TLS; with TLS and without this, TLS from the first byte
    bool ForceTLS = false;      // everything but AUTH TLS is refused before TLS
    std::string WelcomeMessage;  // the 220 greeting; default kDefaultWelcome
    std::shared_ptr<ftpserver::Logger> Logger;  // default StdLogger
    int64_t RateLimit = 0;                       // bytes per second over all data connections; 0: none
    ftpserver::Timeouts Timeouts;
};

inline constexpr const char* kDefaultName = "Tessaline FTP engine";
inline constexpr const char* kDefaultWelcome = "Tessaline FTP engine ready";
inline constexpr const char* kVersion = "2.0beta";

}  // namespace tessaline::ftpserver
