#include "base/log.hpp"

#include <unistd.h>

#include <deque>

namespace tessaline::base {

void StderrOutput::write(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

namespace {

// The lines a logger still has to write on this thread. Lines logged from
// inside an output join the queue of the call that is writing, instead of
// taking the logger's lock a second time, and so follow its line.
struct Delivery {
    const Logger* logger;
    std::deque<std::string> pending;
    Delivery* outer;  // a delivery of another logger further up the stack
};

thread_local Delivery* currentDelivery = nullptr;

}  // namespace

Logger::Logger() : outputs_{std::make_shared<StderrOutput>()} {}

void Logger::setOutputs(std::vector<std::shared_ptr<LogOutput>> outputs) {
    std::lock_guard lock(mu_);
    outputs_ = std::move(outputs);
}

std::vector<std::shared_ptr<LogOutput>> Logger::outputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
}

void Logger::print(std::string_view message) {
    std::string line = formatLogTimestamp(now());
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    deliver(std::move(line));
}

void Logger::writeLine(std::string_view line) {
    std::string whole(line);
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    deliver(std::move(whole));
}

void Logger::deliver(std::string line) {
    for (Delivery* d = currentDelivery; d != nullptr; d = d->outer) {
        if (d->logger == this) {
            d->pending.push_back(std::move(line));
            return;
        }
    }
    Delivery delivery{this, {}, currentDelivery};
    delivery.pending.push_back(std::move(line));
    currentDelivery = &delivery;
    struct Restore {
        Delivery* outer;
        ~Restore() { currentDelivery = outer; }
    } restore{delivery.outer};
    // One lock over all outputs keeps lines whole and in the same order everywhere.
    std::lock_guard lock(mu_);
    while (!delivery.pending.empty()) {
        const std::string next = std::move(delivery.pending.front());
        delivery.pending.pop_front();
        for (const auto& out : outputs_) out->write(next);
    }
}

Logger& logger() {
    static Logger instance;
    return instance;
}

void MemoryOutput::write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
}

std::vector<std::string> MemoryOutput::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

void MemoryOutput::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

CapturedLog::CapturedLog() : memory_(std::make_shared<MemoryOutput>()), previous_(logger().outputs()) {
    logger().setOutputs({memory_});
}

CapturedLog::~CapturedLog() { logger().setOutputs(previous_); }

std::vector<std::string> CapturedLog::messages() const {
    std::vector<std::string> out;
    for (auto& line : memory_->lines()) {
        // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
        std::string msg = line.size() >= 20 ? line.substr(20) : line;
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        out.push_back(std::move(msg));
    }
    return out;
}

bool CapturedLog::contains(std::string_view fragment) const {
    for (auto& m : messages())
        if (m.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace tessaline::base
