// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS " in local
// time, the message and a line break; messages start with a level tag.
// Outputs are pluggable and may be swapped at any time from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "base/timetext.hpp"

namespace tessaline::base {

class LogOutput {
public:
    virtual ~LogOutput() = default;
    // Receives one complete line, line break included. Called with the
    // logger's lock held. It may log (itself or through a callback it
    // calls): such a line is written after the current one, on the same
    // thread. It must not change the logger's outputs.
    virtual void write(std::string_view line) = 0;
};

// Writes to standard error.
class StderrOutput final : public LogOutput {
public:
    void write(std::string_view line) override;
};

class Logger {
public:
    Logger();
    // Replaces all outputs; an empty list silences the logger.
    void setOutputs(std::vector<std::shared_ptr<LogOutput>> outputs);
    std::vector<std::shared_ptr<LogOutput>> outputs() const;
    // Writes one line; a line break is added unless the message ends in one.
    void print(std::string_view message);
    // Writes a line as it is, without the time prefix; a line break is added
    // unless it ends in one. For callers whose lines carry their own prefix.
    void writeLine(std::string_view line);

private:
    // Hands a finished line to every output, or, when an output of this
    // logger is being called on this thread, queues it behind that line.
    void deliver(std::string line);

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<LogOutput>> outputs_;
};

Logger& logger();

template <typename... Args>
void logf(std::string_view fmt, const Args&... args) {
    logger().print(format(fmt, args...));
}
template <typename... Args>
void logInfo(std::string_view fmt, const Args&... args) {
    logger().print("[INFO] " + format(fmt, args...));
}
template <typename... Args>
void logWarn(std::string_view fmt, const Args&... args) {
    logger().print("[WARN] " + format(fmt, args...));
}
template <typename... Args>
void logError(std::string_view fmt, const Args&... args) {
    logger().print("[ERROR] " + format(fmt, args...));
}
template <typename... Args>
void logAudit(std::string_view fmt, const Args&... args) {
    logger().print("[AUDIT] " + format(fmt, args...));
}
template <typename... Args>
void logTrigger(std::string_view fmt, const Args&... args) {
    logger().print("[TRIGGER] " + format(fmt, args...));
}

// Collects lines in memory; for tests and for callers that want to look at
// what was logged.
class MemoryOutput final : public LogOutput {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Routes the process logger to a MemoryOutput for the life of the object and
// restores the previous outputs afterwards.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    // Lines without their time prefix and line break.
    std::vector<std::string> messages() const;
    bool contains(std::string_view fragment) const;

private:
    std::shared_ptr<MemoryOutput> memory_;
    std::vector<std::shared_ptr<LogOutput>> previous_;
};

}  // namespace tessaline::base
