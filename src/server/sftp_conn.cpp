#include "server/sftp_conn.hpp"

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "api/stats.hpp"
#include "base/format.hpp"
#include "events/event.hpp"
#include "sessions/registry.hpp"
#include "sftp/handler.hpp"
#include "sftp/server.hpp"

namespace tessaline::server {
namespace {

constexpr std::string_view kProtocol = "sftp";
constexpr int kMaxChannels = 10;
// Input fetched from the channel at once while the engine catches up.
constexpr size_t kInputChunk = 256 * 1024;

ssh::Clock::duration steady(base::Duration d) { return std::chrono::duration_cast<ssh::Clock::duration>(d); }

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

class sftpConnection;

// One session channel: waits for the "sftp" subsystem, then carries bytes
// between the channel and the SFTP engine.
class sftpChannel final : public ssh::ChannelHandler {
public:
    sftpChannel(sftpConnection& owner, ssh::TimePoint subsystemDeadline)
        : owner_(owner), subsystemDeadline_(subsystemDeadline) {}
    ~sftpChannel() override;

    bool Request(ssh::Channel& channel, const ssh::ChannelRequest& request) override;
    size_t Data(ssh::Channel& channel, std::span<const char> data) override;
    void Eof(ssh::Channel&) override { eof_ = true; }
    void Closed(ssh::Channel&) override;
    ssh::TimePoint Turn(ssh::Channel& channel, ssh::TimePoint now) override;

private:
    void releaseSlot();

    bool sendReplies(ssh::Channel& channel);
    bool takeInput(ssh::Channel& channel);
    void finish(ssh::Channel& channel);

    sftpConnection& owner_;
    const ssh::TimePoint subsystemDeadline_;
    std::unique_ptr<sftp::Server> engine_;
    bool eof_ = false;
    bool closed_ = false;  // nothing can be sent on the channel any more
    bool inputEnded_ = false;
    bool holdsSlot_ = true;
    // Input fetched from the channel that the engine has not taken yet.
    std::string input_;
    size_t inputPos_ = 0;
    // The reply being sent.
    std::string reply_;
    size_t replySent_ = 0;
};

class sftpConnection final : public ssh::ConnectionHandler {
public:
    sftpConnection(ssh::Connection& conn, const sftpConnSettings& settings, std::string user, std::string ip,
                   std::string session)
        : conn_(conn),
          settings_(settings),
          user_(std::move(user)),
          ip_(std::move(ip)),
          session_(std::move(session)),
          keepAlive_(settings.keepAlive, ssh::Clock::now()) {}

    std::unique_ptr<ssh::ChannelHandler> OpenChannel(std::string_view type) override {
        if (type != "session") return refuse("only session channels supported");
        auto account = settings_.mgr->GetAccount(user_);
        if (!account || account->Locked || !account->AllowsProtocol(kProtocol)) return refuse("account unavailable");
        if (openChannels_ >= kMaxChannels) return refuse("too many open channels");
        ++openChannels_;
        return std::make_unique<sftpChannel>(*this, ssh::Clock::now() + steady(settings_.subsystemWait));
    }

    void ChannelFailed(std::exception_ptr failure) override {
        log(base::format("[ERROR] SFTP channel panic recovered: %v", describe(failure)));
    }

    ssh::TimePoint Turn(ssh::TimePoint now) override {
        switch (keepAlive_.Turn(now, conn_.PacketsReceived())) {
            case keepAliveTask::Action::Probe:
                conn_.SendKeepAlive();
                break;
            case keepAliveTask::Action::Close:
                conn_.GetInterrupt()->Shutdown();
                break;
            case keepAliveTask::Action::None:
                break;
        }
        return keepAlive_.NextTurn();
    }

    // A channel accepted the subsystem: its engine, with a handler that
    // checks the account on every request.
    std::unique_ptr<sftp::Server> startEngine() {
        auto handler = sftp::NewLiveHandler(settings_.mgr, user_, std::string(kProtocol), settings_.maxBytes);
        handler->SetClient(ip_, session_);
        sftp::ServerOptions options;
        options.Label = base::format("%s@%s", user_, ip_);
        std::shared_ptr<ssh::Interrupt> interrupt = conn_.GetInterrupt();
        return std::make_unique<sftp::Server>(std::move(handler), settings_.pool, [interrupt] { interrupt->Wake(); },
                                              std::move(options));
    }
    void channelEnded() { --openChannels_; }
    void log(const std::string& line) const { settings_.log->print(line); }

private:
    // libssh refuses every channel as "administratively prohibited", so the
    // reason is told here.
    std::unique_ptr<ssh::ChannelHandler> refuse(std::string_view reason) const {
        log(base::format("[WARN] SFTP channel of %q from %s refused: %s", user_, ip_, reason));
        return nullptr;
    }

    ssh::Connection& conn_;
    const sftpConnSettings& settings_;
    const std::string user_;
    const std::string ip_;
    const std::string session_;
    keepAliveTask keepAlive_;
    int openChannels_ = 0;
};

sftpChannel::~sftpChannel() {
    // Waits for the requests still running and closes the files left open.
    engine_.reset();
    releaseSlot();
}

void sftpChannel::Closed(ssh::Channel&) {
    closed_ = true;
    // The client counts the channel as gone and may open the next one at
    // once; this one is released within the same turn of the loop.
    releaseSlot();
}

void sftpChannel::releaseSlot() {
    if (!std::exchange(holdsSlot_, false)) return;
    owner_.channelEnded();
}

bool sftpChannel::Request(ssh::Channel&, const ssh::ChannelRequest& request) {
    // The "sftp" subsystem, once; shells, commands, terminals, variables
    // and other subsystems are refused.
    if (request.Type != "subsystem" || request.Subsystem != "sftp" || engine_) return false;
    engine_ = owner_.startEngine();
    return true;
}

size_t sftpChannel::Data(ssh::Channel&, std::span<const char> data) {
    // Bytes wait with the channel until the engine runs and has taken the
    // ones fetched earlier, so that they reach it in order.
    if (!engine_ || inputEnded_ || inputPos_ < input_.size()) return 0;
    return engine_->Feed(data);
}

ssh::TimePoint sftpChannel::Turn(ssh::Channel& channel, ssh::TimePoint now) {
    if (!engine_) {
        if (closed_ || now >= subsystemDeadline_) channel.Close();
        return subsystemDeadline_;
    }
    // Each reply taken makes room in the engine for input it refused.
    for (bool moved = true; moved;) {
        moved = sendReplies(channel);
        moved = takeInput(channel) || moved;
    }
    if (!inputEnded_ && (closed_ || (eof_ && channel.Held() == 0 && inputPos_ == input_.size()))) {
        inputEnded_ = true;
        engine_->EndInput();
        sendReplies(channel);
    }
    if (engine_->Done() && replySent_ == reply_.size()) finish(channel);
    return ssh::TimePoint::max();
}

bool sftpChannel::sendReplies(ssh::Channel& channel) {
    bool taken = false;
    for (;;) {
        if (replySent_ == reply_.size()) {
            if (!engine_->PopOutput(reply_)) return taken;
            replySent_ = 0;
            taken = true;
        }
        if (closed_) {
            replySent_ = reply_.size();  // nobody left to read it
            continue;
        }
        auto n = channel.Write(std::string_view(reply_).substr(replySent_));
        if (!n) {
            closed_ = true;
            continue;
        }
        // The client's window or the socket is full: a later turn goes on.
        if (*n == 0) return taken;
        replySent_ += *n;
    }
}

bool sftpChannel::takeInput(ssh::Channel& channel) {
    bool fed = false;
    while (!inputEnded_) {
        if (inputPos_ == input_.size()) {
            if (closed_ || channel.Held() == 0) return fed;
            input_.resize(kInputChunk);
            auto got = channel.ReadHeld(input_);
            input_.resize(got ? *got : 0);
            inputPos_ = 0;
            if (input_.empty()) return fed;
        }
        const size_t n = engine_->Feed(std::span<const char>(input_).subspan(inputPos_));
        if (n == 0) return fed;
        inputPos_ += n;
        fed = true;
    }
    return fed;
}

void sftpChannel::finish(ssh::Channel& channel) {
    if (base::Error err = engine_->Err()) owner_.log(base::format("[ERROR] SFTP serve error: %v", err));
    if (!closed_) {
        // Clients wait for these before they consider the session over.
        (void)channel.SendExitStatus(0);
        (void)channel.SendEof();
    }
    channel.Close();
}

}  // namespace

void handleSFTPConn(const base::ContextPtr& ctx, std::unique_ptr<ssh::Connection> conn, ssh::TimePoint acceptedAt,
                    const sftpConnSettings& settings) {
    const std::shared_ptr<ssh::Interrupt> interrupt = conn->GetInterrupt();
    std::stop_callback closeOnCancel(ctx->token(), [interrupt] { interrupt->Shutdown(); });
    const std::string ip = conn->Remote();
    std::string user;
    std::string session;
    try {
        // A failed handshake ends the connection without a word.
        if (conn->Handshake(acceptedAt + steady(settings.handshakeLimit))) return;
        user = conn->User();
        session = sessions::Register(kProtocol, user, ip, [interrupt] {
            interrupt->Shutdown();
            return base::Error();
        });
        api::UpdateSessionCount(kProtocol, 1);
        api::RecordSessionID(events::kLogin, user, kProtocol, ip, session);
        sftpConnection handler(*conn, settings, user, ip, session);
        conn->Serve(handler);
    } catch (...) {
        settings.log->print(
            base::format("[ERROR] SFTP connection panic recovered: %v", describe(std::current_exception())));
    }
    if (session.empty()) return;
    api::UpdateSessionCount(kProtocol, -1);
    sessions::Unregister(session);
    api::RecordSessionID(events::kLogout, user, kProtocol, ip, session);
}

}  // namespace tessaline::server
