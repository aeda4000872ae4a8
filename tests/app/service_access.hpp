// Reaches the parts of the desktop service that the engine's admin API
// drives, for the tests of the service.
#pragma once

#include <memory>
#include <mutex>

#include "app/service.hpp"
#include "engine/engine.hpp"

namespace tessaline::app {

class ServiceTestAccess {
public:
    static std::shared_ptr<engine::Engine> engine(Service& s) {
        std::lock_guard lock(s.mu_);
        return s.eng_;
    }
    static void syncFromEngine(Service& s, const std::shared_ptr<engine::Engine>& eng) { s.syncFromEngine(eng); }
};

}  // namespace tessaline::app
