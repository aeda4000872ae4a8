// One SSH connection on the server side, driven by the calling thread: the
// handshake with password sign-in, then a loop that serves channels until
// the connection ends. Other threads reach it only through its Interrupt.
#pragma once

#include <libssh/callbacks.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ssh/channel.hpp"
#include "ssh/interrupt.hpp"
#include "ssh/library.hpp"
#include "ssh/server.hpp"

namespace tessaline::ssh {

// The service side of a signed-in connection; runs on the connection's
// thread.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    // The client asks for a channel of `type` ("session", "direct-tcpip",
    // "x11", ...): a handler accepts it, null refuses it. libssh can only
    // refuse with the reason "administratively prohibited".
    virtual std::unique_ptr<ChannelHandler> OpenChannel(std::string_view type) = 0;
    // A channel's handler threw; the channel has been closed.
    virtual void ChannelFailed(std::exception_ptr failure) = 0;
    // Called on every turn of the loop, after the channels' turns; returns
    // when it needs the next turn at the latest.
    virtual TimePoint Turn(TimePoint now) = 0;
};

class Connection {
public:
    // Releases the channels, says goodbye to the client and closes the
    // socket.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The client address given to Server::Accept.
    const std::string& Remote() const { return remote_; }
    // The name the client signed in with; empty before.
    const std::string& User() const { return user_; }
    const std::shared_ptr<Interrupt>& GetInterrupt() const { return interrupt_; }

    // Key exchange and password sign-in, to be done by `deadline`. Fails
    // when the client goes away, runs out of attempts or time, or the
    // connection is shut down.
    base::Error Handshake(TimePoint deadline);

    // Serves the signed-in connection until it ends: the client leaves, the
    // socket fails or the Interrupt shuts it down. Connection-level requests
    // of the client are refused, except that libssh itself answers a
    // client's keep-alive with success (its hook for answering them
    // otherwise loses memory on forwarding requests). Every channel is
    // released before this returns. An exception of the handler is thrown again from here, after
    // the channels are released.
    void Serve(ConnectionHandler& handler);

    // For handlers, on the connection's thread only:
    // Sends a keep-alive request that wants a reply. libssh keeps one such
    // request outstanding: while an earlier one is unanswered nothing new is
    // sent, nor when packets of the client arrive during the call (they
    // show it alive as well as an answer would).
    void SendKeepAlive();
    // SSH packets received so far.
    uint64_t PacketsReceived() const { return received_.in_packets; }

private:
    friend class Server;
    Connection(std::shared_ptr<Server> server, SessionPtr session, std::shared_ptr<Interrupt> interrupt,
               std::string remote);

    bool sessionClosed() const;
    void sendBanner();
    int onPassword(const char* user, const char* password);
    int onMessage(ssh_message message);
    bool openChannel(ssh_message message);
    bool channelRequest(ssh_message message);
    void releaseChannels(bool all);
    // Runs a call from inside libssh; a thrown exception ends the
    // connection and is kept for Serve to throw.
    template <typename F>
    auto guarded(F&& call, decltype(call()) onFailure) -> decltype(call());

    const std::shared_ptr<Server> server_;
    SessionPtr session_;
    EventPtr event_;
    const std::shared_ptr<Interrupt> interrupt_;
    const std::string remote_;
    std::string user_;

    ssh_server_callbacks_struct serverCallbacks_{};
    ssh_counter_struct received_{};
    bool bannerSent_ = false;
    bool authenticated_ = false;
    int authFailures_ = 0;

    ConnectionHandler* handler_ = nullptr;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::exception_ptr failure_;
};

}  // namespace tessaline::ssh
