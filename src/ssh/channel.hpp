// One open channel of a connection, and what a service plugs into it.
#pragma once

#include <libssh/callbacks.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/library.hpp"

namespace tessaline::ssh {

class Channel;

// A request the client made on a channel.
struct ChannelRequest {
    // "subsystem", "shell", "exec", "pty-req", "env", "x11-req",
    // "window-change", or "unknown" for anything else.
    std::string Type;
    // The subsystem's name, for "subsystem".
    std::string Subsystem;
};

// The service side of one channel. Every method runs on the connection's
// thread; any of them may also run while another one of this channel is in
// a call into the Channel (libssh handles incoming packets while it
// writes), so state changes must be safe at any of those points.
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    // True accepts the request (the client hears success when it asked).
    virtual bool Request(Channel& channel, const ChannelRequest& request) = 0;
    // Bytes the client sent; returns how many were taken. The rest stays
    // with the channel (Channel::Held) and comes again, with anything newer,
    // at the next Data call, or can be fetched with Channel::ReadHeld.
    virtual size_t Data(Channel& channel, std::span<const char> data) = 0;
    // The client will send no more data.
    virtual void Eof(Channel& channel) = 0;
    // The client closed the channel: nothing more can be sent on it.
    virtual void Closed(Channel& channel) = 0;
    // Called on every turn of the connection's loop, after the events of
    // that turn; returns when it needs the next turn at the latest.
    virtual TimePoint Turn(Channel& channel, TimePoint now) = 0;
};

class Channel {
public:
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Bytes the client sent that the handler has not taken yet.
    size_t Held() const { return held_; }
    // Moves held bytes into `dst`; never waits.
    base::Result<size_t> ReadHeld(std::span<char> dst);
    // Sends as much of `data` as the client's window allows and the socket
    // takes now (0 when either is full); never waits.
    base::Result<size_t> Write(std::string_view data);
    base::Error SendExitStatus(int status);
    base::Error SendEof();
    // Ends the channel: it is closed and released after the current turn.
    void Close() { closing_ = true; }

private:
    friend class Connection;
    Channel(ssh_session session, ssh_channel channel, std::unique_ptr<ChannelHandler> handler);

    // The handler's Request and Turn, guarded like the callbacks.
    bool request(const ChannelRequest& request);
    TimePoint turn(TimePoint now);

    static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
    static void onEof(ssh_session, ssh_channel, void* self);
    static void onClose(ssh_session, ssh_channel, void* self);
    // Runs a handler call; a thrown exception closes the channel and is
    // kept for the connection to report.
    template <typename F>
    void guarded(F&& call);

    ssh_session session_;
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
    std::unique_ptr<ChannelHandler> handler_;
    size_t held_ = 0;
    bool closing_ = false;
    // The last Write found the socket's output still pending.
    bool waitsForSocket_ = false;
    std::exception_ptr failure_;
};

}  // namespace tessaline::ssh
