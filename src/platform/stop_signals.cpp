#include "platform/stop_signals.hpp"

#include <pthread.h>

namespace tessaline::platform {

StopSignals::StopSignals(std::initializer_list<int> extra) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    for (const int sig : extra) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int StopSignals::Wait() const {
    int received = 0;
    sigwait(&set_, &received);
    return received;
}

}  // namespace tessaline::platform
