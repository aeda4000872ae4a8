#include "ssh/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace tessaline::ssh {
namespace {

const char* channelTypeName(int subtype) {
    switch (subtype) {
        case SSH_CHANNEL_SESSION: return "session";
        case SSH_CHANNEL_DIRECT_TCPIP: return "direct-tcpip";
        case SSH_CHANNEL_FORWARDED_TCPIP: return "forwarded-tcpip";
        case SSH_CHANNEL_X11: return "x11";
        case SSH_CHANNEL_AUTH_AGENT: return "auth-agent@openssh.com";
        default: return "unknown";
    }
}

const char* requestTypeName(int subtype) {
    switch (subtype) {
        case SSH_CHANNEL_REQUEST_PTY: return "pty-req";
        case SSH_CHANNEL_REQUEST_EXEC: return "exec";
        case SSH_CHANNEL_REQUEST_SHELL: return "shell";
        case SSH_CHANNEL_REQUEST_ENV: return "env";
        case SSH_CHANNEL_REQUEST_SUBSYSTEM: return "subsystem";
        case SSH_CHANNEL_REQUEST_WINDOW_CHANGE: return "window-change";
        case SSH_CHANNEL_REQUEST_X11: return "x11-req";
        default: return "unknown";
    }
}

// Milliseconds from now until `when` for a poll, rounded up.
int pollTimeout(TimePoint when) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Connection::Connection(std::shared_ptr<Server> server, SessionPtr session, std::shared_ptr<Interrupt> interrupt,
                       std::string remote)
    : server_(std::move(server)),
      session_(std::move(session)),
      interrupt_(std::move(interrupt)),
      remote_(std::move(remote)) {
    ssh_session s = session_.get();
    serverCallbacks_.userdata = this;
    serverCallbacks_.auth_password_function = [](ssh_session, const char* user, const char* password,
                                                 void* self) -> int {
        return static_cast<Connection*>(self)->onPassword(user, password);
    };
    serverCallbacks_.auth_none_function = [](ssh_session, const char*, void* self) -> int {
        auto* c = static_cast<Connection*>(self);
        c->guarded(
            [c] {
                c->sendBanner();
                return 0;
            },
            0);
        return SSH_AUTH_DENIED;
    };
    ssh_callbacks_init(&serverCallbacks_);
    ssh_set_server_callbacks(s, &serverCallbacks_);

    ssh_set_message_callback(
        s, [](ssh_session, ssh_message message, void* self) { return static_cast<Connection*>(self)->onMessage(message); },
        this);
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
    ssh_set_counters(s, nullptr, &received_);
}

Connection::~Connection() {
    releaseChannels(true);
    if (event_) {
        ssh_event_remove_fd(event_.get(), interrupt_->eventFd());
        ssh_event_remove_session(event_.get(), session_.get());
        event_.reset();
    }
    // From here the socket may close and its number be reused.
    interrupt_->attachSocket(-1);
    ssh_disconnect(session_.get());
    session_.reset();
}

template <typename F>
auto Connection::guarded(F&& call, decltype(call()) onFailure) -> decltype(call()) {
    if (failure_) return onFailure;
    try {
        return call();
    } catch (...) {
        failure_ = std::current_exception();
        interrupt_->Shutdown();
        return onFailure;
    }
}

bool Connection::sessionClosed() const {
    return (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void Connection::sendBanner() {
    const std::string& banner = server_->Settings().Banner;
    if (bannerSent_ || banner.empty()) return;
    bannerSent_ = true;
    ssh_string text = ssh_string_from_char(banner.c_str());
    if (text == nullptr) return;
    ssh_send_issue_banner(session_.get(), text);
    ssh_string_free(text);
}

base::Error Connection::Handshake(TimePoint deadline) {
    ssh_session s = session_.get();
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Error("SSH handshake timed out");
    // The key exchange runs in blocking mode, bounded by this time limit;
    // a shutdown from another thread ends it through the socket.
    long seconds = static_cast<long>(left / 1'000'000);
    long micros = static_cast<long>(left % 1'000'000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    if (ssh_handle_key_exchange(s) != SSH_OK) {
        if (interrupt_->ShutdownRequested()) return base::Error("SSH connection shut down");
        return base::Error("SSH key exchange: " + lastError(s));
    }

    ssh_set_blocking(s, 0);
    event_.reset(ssh_event_new());
    if (!event_) return base::Error("ssh: cannot create an event loop");
    if (ssh_event_add_session(event_.get(), s) != SSH_OK)
        return base::Error("ssh: event loop: " + lastError(s));
    const auto drain = [](socket_t, int, void* interrupt) {
        static_cast<Interrupt*>(interrupt)->drain();
        return 0;
    };
    if (ssh_event_add_fd(event_.get(), interrupt_->eventFd(), POLLIN, drain, interrupt_.get()) != SSH_OK)
        return base::Error("ssh: event loop: cannot watch the wake-up descriptor");

    const int maxTries = server_->Settings().MaxAuthTries;
    while (!authenticated_) {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (interrupt_->ShutdownRequested()) return base::Error("SSH connection shut down");
        if (sessionClosed()) return base::Error("SSH connection closed during sign-in");
        if (authFailures_ >= maxTries) return base::Error("too many authentication failures");
        if (Clock::now() >= deadline) return base::Error("SSH sign-in timed out");
        ssh_event_dopoll(event_.get(), pollTimeout(deadline));
    }
    return {};
}

int Connection::onPassword(const char* user, const char* password) {
    return guarded(
        [&] {
            sendBanner();
            base::Error err = server_->Settings().CheckPassword(user, password, remote_);
            if (!err) {
                authenticated_ = true;
                user_ = user;
                return static_cast<int>(SSH_AUTH_SUCCESS);
            }
            ++authFailures_;
            return static_cast<int>(SSH_AUTH_DENIED);
        },
        static_cast<int>(SSH_AUTH_DENIED));
}

int Connection::onMessage(ssh_message message) {
    // Returning 1 lets libssh give its default answer: a refusal for
    // requests and channels (port forwarding among them), "password" as the
    // method left for sign-in attempts of other kinds, acceptance for
    // service requests.
    return guarded(
        [&] {
            switch (ssh_message_type(message)) {
                case SSH_REQUEST_AUTH:
                    sendBanner();
                    return 1;
                case SSH_REQUEST_CHANNEL_OPEN:
                    return openChannel(message) ? 0 : 1;
                case SSH_REQUEST_CHANNEL:
                    return channelRequest(message) ? 0 : 1;
                default:
                    return 1;
            }
        },
        1);
}

bool Connection::openChannel(ssh_message message) {
    if (handler_ == nullptr) return false;
    std::unique_ptr<ChannelHandler> handler = handler_->OpenChannel(channelTypeName(ssh_message_subtype(message)));
    if (!handler) return false;
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
    // On failure the handler is dropped here, giving back what it holds.
    if (channel == nullptr) return false;
    channels_.push_back(std::unique_ptr<Channel>(new Channel(session_.get(), channel, std::move(handler))));
    return true;
}

bool Connection::channelRequest(ssh_message message) {
    ssh_channel channel = ssh_message_channel_request_channel(message);
    auto it = std::find_if(channels_.begin(), channels_.end(),
                           [&](const std::unique_ptr<Channel>& c) { return c->channel_ == channel; });
    if (it == channels_.end()) return false;
    Channel* c = it->get();
    ChannelRequest request;
    const int subtype = ssh_message_subtype(message);
    request.Type = requestTypeName(subtype);
    if (subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
        const char* name = ssh_message_channel_request_subsystem(message);
        request.Subsystem = name != nullptr ? name : "";
    }
    if (!c->request(request)) return false;
    ssh_message_channel_request_reply_success(message);
    return true;
}

void Connection::Serve(ConnectionHandler& handler) {
    handler_ = &handler;
    for (;;) {
        const TimePoint now = Clock::now();
        TimePoint next = now + std::chrono::hours(1);
        // By index: a turn may open channels (libssh handles packets while
        // it writes), which appends to the list.
        for (size_t i = 0; i < channels_.size(); ++i) next = std::min(next, channels_[i]->turn(now));
        releaseChannels(false);
        next = std::min(next, guarded([&] { return handler.Turn(now); }, now));
        if (failure_ || interrupt_->ShutdownRequested() || sessionClosed()) break;
        // Output libssh flushed inside a later call of this turn wakes no
        // poll: a channel that found the socket busy goes again at once.
        const bool socketFree = (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) == 0;
        if (socketFree && std::any_of(channels_.begin(), channels_.end(),
                                      [](const std::unique_ptr<Channel>& c) { return c->waitsForSocket_; }))
            next = now;
        ssh_event_dopoll(event_.get(), pollTimeout(next));
    }
    releaseChannels(true);
    handler_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Connection::releaseChannels(bool all) {
    for (size_t i = 0; i < channels_.size();) {
        if (!all && !channels_[i]->closing_) {
            ++i;
            continue;
        }
        std::unique_ptr<Channel> done = std::move(channels_[i]);
        channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
        std::exception_ptr failed = done->failure_;
        done.reset();
        if (failed && handler_ != nullptr) guarded(
                [&] {
                    handler_->ChannelFailed(failed);
                    return 0;
                },
                0);
    }
}

void Connection::SendKeepAlive() {
    // A call that finds the previous request answered only forgets the
    // answer and sends nothing, so a second call sends the new request. The
    // second call is left out when packets arrived during the first: then
    // the first may have sent a request and already seen its answer, and
    // the client has spoken anyway.
    const uint64_t before = received_.in_packets;
    ssh_send_keepalive(session_.get());
    if (received_.in_packets == before) ssh_send_keepalive(session_.get());
}

}  // namespace tessaline::ssh
