#include "server/sftp_keepalive.hpp"

namespace tessaline::server {

keepAliveTask::keepAliveTask(KeepAliveSettings settings, ssh::TimePoint start)
    : interval_(std::chrono::duration_cast<ssh::Clock::duration>(settings.Interval)),
      replyLimit_(std::chrono::duration_cast<ssh::Clock::duration>(settings.ReplyLimit)),
      maxFailures_(settings.MaxFailures),
      nextProbe_(start + interval_) {}

keepAliveTask::Action keepAliveTask::Turn(ssh::TimePoint now, uint64_t packetsReceived) {
    if (awaiting_) {
        if (packetsReceived != packetsAtProbe_) {
            awaiting_ = false;
            failures_ = 0;
        } else if (now >= probedAt_ + replyLimit_) {
            awaiting_ = false;
            if (++failures_ >= maxFailures_) return Action::Close;
        }
    }
    if (!awaiting_ && now >= nextProbe_) {
        awaiting_ = true;
        probedAt_ = now;
        packetsAtProbe_ = packetsReceived;
        nextProbe_ = now + interval_;
        return Action::Probe;
    }
    return Action::None;
}

ssh::TimePoint keepAliveTask::NextTurn() const { return awaiting_ ? probedAt_ + replyLimit_ : nextProbe_; }

}  // namespace tessaline::server
