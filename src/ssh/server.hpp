// The server side of SSH: the settings every connection of one service
// shares (version text, sign-in rules, host keys), and the set-up of one
// accepted connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cert/hostkeys.hpp"
#include "ssh/library.hpp"

namespace tessaline::ssh {

class Connection;

// Judges one password attempt; an empty error lets the user in. `remote`
// is the client address given to Server::Accept.
using PasswordCheck =
    std::function<base::Error(const std::string& user, const std::string& password, const std::string& remote)>;

struct ServerSettings {
    // What follows "SSH-2.0-" in the version line this server sends.
    std::string Software;
    // Sent to the client before it signs in; empty sends none.
    std::string Banner;
    // Failed passwords after which the connection is dropped.
    int MaxAuthTries = 6;
    // Passwords are the only sign-in method offered.
    PasswordCheck CheckPassword;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    static base::Result<std::shared_ptr<Server>> New(ServerSettings settings);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds a host key the server signs with; keys are offered in the order
    // added.
    base::Error AddHostKey(cert::HostKey key);

    // Creates the server side of an accepted TCP connection and takes over
    // `fd` (closing it when this fails). Nothing is read or written yet.
    base::Result<std::unique_ptr<Connection>> Accept(int fd, std::string remote);

    const ServerSettings& Settings() const { return settings_; }

private:
    Server(ServerSettings settings, BindPtr bind) : settings_(std::move(settings)), bind_(std::move(bind)) {}

    const ServerSettings settings_;
    std::mutex mu_;  // guards bind_, which libssh does not guard
    BindPtr bind_;
};

}  // namespace tessaline::ssh
