// libssh set-up and the owning pointers of its objects.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

namespace tessaline::ssh {

// Timers of connections and channels run on the monotonic clock.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Initialises libssh once for the process; safe from any thread.
void initLibrary();

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

struct BindFree {
    void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using BindPtr = std::unique_ptr<std::remove_pointer_t<ssh_bind>, BindFree>;

struct EventFree {
    void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<std::remove_pointer_t<ssh_event>, EventFree>;

// The error libssh recorded last on a session or bind.
std::string lastError(void* object);

}  // namespace tessaline::ssh
