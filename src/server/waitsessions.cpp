#include "server/waitsessions.hpp"

#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/tasks.hpp"

namespace tessaline::server {

bool waitSessions(std::function<void()> wait, base::Duration limit) {
    // Shared with the thread, which may outlive this call.
    auto returned = std::make_shared<base::Signal>();
    std::thread([wait = std::move(wait), returned] {
        wait();
        returned->fire();
    }).detach();
    return returned->waitOrDone(base::Context::withTimeout(base::Context::background(), limit));
}

}  // namespace tessaline::server
