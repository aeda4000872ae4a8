#include "ssh/channel.hpp"

#include <algorithm>

namespace tessaline::ssh {

Channel::Channel(ssh_session session, ssh_channel channel, std::unique_ptr<ChannelHandler> handler)
    : session_(session), channel_(channel), handler_(std::move(handler)) {
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &Channel::onData;
    callbacks_.channel_eof_function = &Channel::onEof;
    callbacks_.channel_close_function = &Channel::onClose;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
}

Channel::~Channel() {
    handler_.reset();
    // libssh may still report a late close of a freed channel: it must no
    // longer reach this object.
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    ssh_channel_free(channel_);
}

template <typename F>
void Channel::guarded(F&& call) {
    if (failure_) return;
    try {
        call();
    } catch (...) {
        failure_ = std::current_exception();
        closing_ = true;
    }
}

int Channel::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    auto* c = static_cast<Channel*>(self);
    // A server has no use for a client's extended data, nor a closing
    // channel for any data.
    if (isStderr != 0 || c->closing_) return static_cast<int>(len);
    size_t taken = 0;
    c->guarded([&] { taken = c->handler_->Data(*c, std::span<const char>(static_cast<const char*>(data), len)); });
    if (c->closing_) {
        c->held_ = 0;
        return static_cast<int>(len);
    }
    taken = std::min<size_t>(taken, len);
    c->held_ = len - taken;
    return static_cast<int>(taken);
}

void Channel::onEof(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<Channel*>(self);
    if (!c->closing_) c->guarded([&] { c->handler_->Eof(*c); });
}

void Channel::onClose(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<Channel*>(self);
    if (!c->closing_) c->guarded([&] { c->handler_->Closed(*c); });
}

bool Channel::request(const ChannelRequest& request) {
    bool accepted = false;
    if (!closing_) guarded([&] { accepted = handler_->Request(*this, request); });
    return accepted && !closing_;
}

TimePoint Channel::turn(TimePoint now) {
    waitsForSocket_ = false;
    TimePoint next = TimePoint::max();
    if (!closing_) guarded([&] { next = handler_->Turn(*this, now); });
    return next;
}

base::Result<size_t> Channel::ReadHeld(std::span<char> dst) {
    const size_t want = std::min(dst.size(), held_);
    if (want == 0) return 0;
    // With bytes in libssh's buffer this reads only from the buffer.
    const int rc = ssh_channel_read_nonblocking(channel_, dst.data(), static_cast<uint32_t>(want), 0);
    if (rc < 0) return base::fail(base::Error("ssh: channel read: " + lastError(session_)));
    held_ -= static_cast<size_t>(rc);
    return static_cast<size_t>(rc);
}

base::Result<size_t> Channel::Write(std::string_view data) {
    // Output the socket did not take yet waits in libssh's memory: add no
    // more until it has gone, so a client that stops reading costs little.
    waitsForSocket_ = !data.empty() && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    if (data.empty() || waitsForSocket_) return 0;
    const size_t n = std::min<size_t>(data.size(), ssh_channel_window_size(channel_));
    if (n == 0) return 0;
    const int rc = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(n));
    if (rc < 0) return base::fail(base::Error("ssh: channel write: " + lastError(session_)));
    return static_cast<size_t>(rc);
}

base::Error Channel::SendExitStatus(int status) {
    if (ssh_channel_request_send_exit_status(channel_, status) != SSH_OK)
        return base::Error("ssh: exit status: " + lastError(session_));
    return {};
}

base::Error Channel::SendEof() {
    if (ssh_channel_send_eof(channel_) != SSH_OK) return base::Error("ssh: end of data: " + lastError(session_));
    return {};
}

}  // namespace tessaline::ssh
