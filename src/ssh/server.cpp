#include "ssh/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/connection.hpp"

namespace tessaline::ssh {

base::Result<std::shared_ptr<Server>> Server::New(ServerSettings settings) {
    initLibrary();
    BindPtr bind(ssh_bind_new());
    if (!bind) return base::fail(base::Error("ssh: cannot create the server settings"));
    if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_BANNER, settings.Software.c_str()) != SSH_OK)
        return base::fail(base::Error("ssh: version text: " + lastError(bind.get())));
    // The algorithms stay libssh's own defaults, whatever configuration
    // files the machine has.
    const bool processConfig = false;
    if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK)
        return base::fail(base::Error("ssh: configuration files: " + lastError(bind.get())));
    return std::shared_ptr<Server>(new Server(std::move(settings), std::move(bind)));
}

base::Error Server::AddHostKey(cert::HostKey key) {
    std::lock_guard lock(mu_);
    if (ssh_bind_options_set(bind_.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK)
        return base::Error("ssh: host key: " + lastError(bind_.get()));
    // The bind owns the key from here on.
    (void)key.release();
    return {};
}

base::Result<std::unique_ptr<Connection>> Server::Accept(int fd, std::string remote) {
    // Window adjustments and replies are small packets that the peer waits
    // for: held back until the last one is acknowledged, they would stall a
    // fast upload for a delayed acknowledgement each time.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto interrupt = Interrupt::New();
    if (!interrupt) {
        ::close(fd);
        return base::fail(interrupt.error());
    }
    SessionPtr session(ssh_new());
    if (!session) {
        ::close(fd);
        return base::fail(base::Error("ssh: cannot create a session"));
    }
    {
        std::lock_guard lock(mu_);
        if (ssh_bind_accept_fd(bind_.get(), session.get(), fd) != SSH_OK) {
            base::Error err("ssh: accept: " + lastError(bind_.get()));
            // Once the session holds the socket, freeing the session closes it.
            if (ssh_get_fd(session.get()) != fd) ::close(fd);
            return base::fail(err);
        }
    }
    (*interrupt)->attachSocket(fd);
    return std::unique_ptr<Connection>(
        new Connection(shared_from_this(), std::move(session), std::move(*interrupt), std::move(remote)));
}

}  // namespace tessaline::ssh
