// Collects what file operations publish (as the trigger engine receives
// events) and record (as the audit sink receives activity records).
#pragma once

#include <mutex>
#include <vector>

#include "api/activity.hpp"
#include "events/stream.hpp"

namespace tessaline::testsupport {

class ActivityRecorder : public events::PublishedEventSink {
public:
    void Offer(const events::Event& event) override {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
    void record(const api::ActivityRecord& record) {
        std::lock_guard lock(mu_);
        activity_.push_back(record);
    }
    std::vector<events::Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<api::ActivityRecord> activity() const {
        std::lock_guard lock(mu_);
        return activity_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
        activity_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<events::Event> events_;
    std::vector<api::ActivityRecord> activity_;
};

}  // namespace tessaline::testsupport
