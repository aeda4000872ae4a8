// The run loop of an I/O thread that serves sessions one after the other.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace tessaline::net {

// Decides whether an idle I/O thread looks for its next event without
// sleeping. A client on the same machine (or a fast network) answers a
// reply within some tens of microseconds, while a thread that went to sleep
// must be woken, which on a virtual machine costs about as long again, in
// each of the round trips of a small file (TYPE, PASV, RETR). Looking costs
// CPU, so the thread stops once its looks keep finding nothing, as they do
// when events come further apart (a distant client, an idle server), and
// starts again when an event comes soon enough after it went to sleep.
class IdleSpinPolicy {
public:
    // How long one look for the next event lasts.
    static constexpr std::chrono::microseconds kLookLimit{100};
    // Looks in a row that found nothing before the thread sleeps at once.
    static constexpr int kMissesBeforeSleeping = 4;

    bool ShouldLook() const { return misses < kMissesBeforeSleeping; }
    // A look found an event.
    void Found() { misses = 0; }
    // A look ended without one.
    void Missed() {
        if (misses < kMissesBeforeSleeping) ++misses;
    }
    // The thread slept and was woken after `idle`, its first handler
    // included: quick enough, and looking would have caught the event.
    void Slept(std::chrono::steady_clock::duration idle) {
        if (idle < kLookLimit) misses = 0;
    }

private:
    int misses = kMissesBeforeSleeping;  // an idle server starts asleep
};

// Runs `io` until it is stopped, as io_context::run does, looking for the
// next event for a while before sleeping as IdleSpinPolicy decides. For a
// context with one thread: the looks are non-blocking polls.
void RunEventLoop(boost::asio::io_context& io);

}  // namespace tessaline::net
