// The in-memory ring of recent log lines behind the log view, fed by the
// process logger; completed lines can also go on to the log files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tessaline::app {

// Where completed lines go besides the ring (the rotating log files).
class LineSink {
public:
    virtual ~LineSink() = default;
    // Receives whole lines, each ended by a line feed, in one call.
    virtual void writeLines(std::string_view lines) = 0;
};

class LogBuffer {
public:
    static constexpr int64_t kDefaultLimit = 4194304;

    // Takes every byte; always answers the full count.
    size_t Write(std::string_view bytes);
    // Byte limit of the ring; out of (0, 4 MiB] means 4 MiB.
    void SetLimit(int64_t bytes);
    // Called, outside the buffer's lock, for every completed line.
    void OnLine(std::function<void(const std::string&)> callback);
    // Replaces the sink (nullptr detaches it); a first sink receives the
    // live lines first. `earlier` lines go in front of the live ones.
    void Attach(std::shared_ptr<LineSink> sink, std::vector<std::string> earlier = {});
    std::vector<std::string> Lines() const;
    std::vector<std::string> Tail(size_t n) const;
    int64_t Size() const;
    void Clear();

private:
    void trimLocked();
    void compactLocked();

    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    size_t head_ = 0;
    int64_t size_ = 0;
    int64_t limit_ = kDefaultLimit;
    std::string partial_;
    std::function<void(const std::string&)> onLine_;
    std::shared_ptr<LineSink> sink_;
};

// The process logger's output in the program: the buffer, then the console
// (standard error) when one is given.
class LogBufferOutput final : public base::LogOutput {
public:
    LogBufferOutput(std::shared_ptr<LogBuffer> buffer, bool console);
    void write(std::string_view line) override;

private:
    std::shared_ptr<LogBuffer> buffer_;
    bool console_;
};

// A log line cut into time ("YYYY/MM/DD HH:MM:SS" or empty), level (the
// bracketed tag, or empty) and message.
struct LogLineParts {
    std::string time;
    std::string level;
    std::string message;
};
LogLineParts splitLogLine(std::string_view line);

// Puts "'" in front of a text a spreadsheet would run as a formula.
std::string csvSafe(std::string_view text);

}  // namespace tessaline::app
