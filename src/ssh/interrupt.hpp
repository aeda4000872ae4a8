// How other threads reach a connection whose loop runs on its own thread:
// a wake-up for the loop and a way to end the connection. Shared, so that a
// holder (a session's closer, say) may outlive the connection safely.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/error.hpp"

namespace tessaline::ssh {

class Interrupt {
public:
    // Owns a fresh eventfd; the socket is named by attachSocket.
    static base::Result<std::shared_ptr<Interrupt>> New();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Makes the loop take a turn soon. Only signals: safe from any thread
    // and from inside other locks.
    void Wake();
    // Ends the connection: the socket is shut down (a blocked handshake
    // fails at once) and the loop leaves. Later calls do nothing.
    void Shutdown();
    bool ShutdownRequested() const { return shutdown_.load(); }

    // For the connection: the descriptor the loop polls for wake-ups.
    int eventFd() const { return eventFd_; }
    // Empties the wake-up counter.
    void drain();
    // Names the socket Shutdown acts on; -1 once the connection is about to
    // close it, so that a late Shutdown never touches a reused descriptor.
    void attachSocket(int fd);

private:
    explicit Interrupt(int eventFd) : eventFd_(eventFd) {}

    std::mutex mu_;
    int socketFd_ = -1;
    const int eventFd_;
    std::atomic<bool> shutdown_{false};
};

}  // namespace tessaline::ssh
