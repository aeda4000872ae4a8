// Programs that run until they are told to stop take SIGINT and SIGTERM
// (and any extra signals they name) synchronously on one thread, so that no
// handler runs in the middle of the servers' work.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace tessaline::platform {

class StopSignals {
public:
    // Blocks SIGINT, SIGTERM and `extra` in the calling thread, which every
    // thread started from it afterwards inherits, and ignores SIGPIPE, so that
    // a peer gone mid-write fails the write instead of ending the program.
    // Call it before any thread is started.
    explicit StopSignals(std::initializer_list<int> extra = {});

    // Waits for one of the blocked signals and answers which.
    int Wait() const;

private:
    sigset_t set_;
};

}  // namespace tessaline::platform
