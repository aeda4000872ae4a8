/*
 * Turns the logger's byte stream into whole lines, keeps the newest within a byte limit, and
 * passes them to an optional sink and callback. Bytes wait in partial_ until a line feed arrives;
 * finished lines join lines_, where head_ marks the first live entry and size_ counts the live
 * bytes. Trimming advances head_ and compaction later removes the dead slots, so both run after
 * lines are added or the limit changes. One mutex guards all of this, and the sink is called under
 * it while the callback is not. The rest cuts a stored line into its parts and prepares text for
 * spreadsheets.
 */
#include "app/logbuffer.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/strings.hpp"

namespace tessaline::app {

namespace {

// Output without a line feed beyond this length is kept as a line at once,
// so a runaway writer cannot grow the unfinished line without bound.
constexpr size_t kMaxPartial = 65536;
// Dropped entries at the front of the ring are reclaimed once there are
// more than this many of them (and more dead than live entries).
constexpr size_t kCompactAfter = 1024;

// Adds up the lengths first so the string is allocated once. The extra byte per line is its line
// feed, counted the same way in size_.
std::string joinLines(auto first, auto last) {
    size_t total = 0;
    for (auto it = first; it != last; ++it) total += it->size() + 1;
    std::string joined;
    joined.reserve(total);
    for (auto it = first; it != last; ++it) {
        joined.append(*it);
        joined.push_back('\n');
    }
    return joined;
}

}  // namespace

// "a\r\nb" completes the line "a" and leaves "b" in partial_ for the next call.
size_t LogBuffer::Write(std::string_view bytes) {
    std::vector<std::string> fresh;
    std::function<void(const std::string&)> onLine;
    {
        std::lock_guard lock(mu_);
        partial_.append(bytes);
        size_t start = 0;
        for (size_t lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n', start)) {
            size_t end = lf;
            // The end > start test keeps an empty line from looking at the character before its
            // own start.
            if (end > start && partial_[end - 1] == '\r') --end;
            fresh.emplace_back(partial_, start, end - start);
            start = lf + 1;
        }
        partial_.erase(0, start);
        if (partial_.size() > kMaxPartial) {
            fresh.push_back(std::move(partial_));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            partial_.clear();
        }
        for (const std::string& line : fresh) {
            lines_.push_back(line);
            size_ += static_cast<int64_t>(line.size()) + 1;
        }
        // Written under the lock and before trimming, so the sink gets lines in ring order,
        // including those the limit drops at once.
        if (sink_ && !fresh.empty()) sink_->writeLines(joinLines(fresh.begin(), fresh.end()));
        trimLocked();
        compactLocked();
        // Copied so it can run after the lock is released and may call back into the buffer. A
        // callback just replaced through OnLine can therefore still finish one last batch.
        onLine = onLine_;
    }
    if (onLine)
        for (const std::string& line : fresh) onLine(line);
    return bytes.size();
}

void LogBuffer::SetLimit(int64_t bytes) {
    std::lock_guard lock(mu_);
    limit_ = bytes > 0 && bytes <= kDefaultLimit ? bytes : kDefaultLimit;
    trimLocked();
    compactLocked();
}

void LogBuffer::OnLine(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(mu_);
    onLine_ = std::move(callback);
}

void LogBuffer::Attach(std::shared_ptr<LineSink> sink, std::vector<std::string> earlier) {
    std::lock_guard lock(mu_);
    const auto live = lines_.begin() + static_cast<std::ptrdiff_t>(head_);
    // Must come before the move below, which leaves the live strings empty. The `earlier` lines
    // are not sent to the sink.
    if (sink && !sink_ && live != lines_.end()) sink->writeLines(joinLines(live, lines_.end()));
    sink_ = std::move(sink);
    if (earlier.empty()) return;
    earlier.insert(earlier.end(), std::make_move_iterator(live), std::make_move_iterator(lines_.end()));
    lines_ = std::move(earlier);
    head_ = 0;
    size_ = 0;
    for (const std::string& line : lines_) size_ += static_cast<int64_t>(line.size()) + 1;
    // If the joined lines exceed the limit, the oldest of `earlier` go first.
    trimLocked();
    compactLocked();
}

std::vector<std::string> LogBuffer::Lines() const {
    std::lock_guard lock(mu_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(head_), lines_.end()};
}

// With 10 entries, 3 of them dead, n = 4 starts at index 6; n = 20 is cut to the 7 live ones and
// starts at 3.
std::vector<std::string> LogBuffer::Tail(size_t n) const {
    std::lock_guard lock(mu_);
    const size_t live = lines_.size() - head_;
    const size_t from = lines_.size() - std::min(n, live);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

int64_t LogBuffer::Size() const {
    std::lock_guard lock(mu_);
    return size_;
}

// Also drops the unfinished line. The limit, callback and sink stay.
void LogBuffer::Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    head_ = 0;
    size_ = 0;
    partial_.clear();
}

// Caller holds mu_. A line larger than the whole limit is dropped too, which leaves the ring
// empty.
void LogBuffer::trimLocked() {
    while (size_ > limit_ && head_ < lines_.size()) {
        std::string& oldest = lines_[head_];
        size_ -= static_cast<int64_t>(oldest.size()) + 1;
        std::string().swap(oldest);  // give the memory back, not just the length
        ++head_;
    }
}

void LogBuffer::compactLocked() {
    // With head_ at 1025, 2049 entries are compacted (1024 live) but 2050 are not (1025 live).
    // Waiting until the dead outnumber the live keeps the cost of moving small per dropped line.
    if (head_ <= kCompactAfter || lines_.size() >= 2 * head_) return;
    std::vector<std::string> live(std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(head_)),
                                  std::make_move_iterator(lines_.end()));
    lines_ = std::move(live);
    head_ = 0;
}

LogBufferOutput::LogBufferOutput(std::shared_ptr<LogBuffer> buffer, bool console)
    : buffer_(std::move(buffer)), console_(console) {}

void LogBufferOutput::write(std::string_view line) {
    buffer_->Write(line);
    if (console_) base::StderrOutput().write(line);
}

namespace {

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only and does not check for overflow; the caller passes at most four.
int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// "YYYY/MM/DD HH:MM:SS" with a real calendar date and time of day.
bool isLogTimestamp(std::string_view s) {
    if (s.size() != 19 || s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    const std::string_view year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2);
    const std::string_view hour = s.substr(11, 2), minute = s.substr(14, 2), second = s.substr(17, 2);
    for (std::string_view part : {year, month, day, hour, minute, second})
        if (!allDigits(part)) return false;
    // ok() knows month lengths and leap years: 2023/02/29 is refused, 2024/02/29 accepted.
    const std::chrono::year_month_day date{std::chrono::year(number(year)),
                                           std::chrono::month(static_cast<unsigned>(number(month))),
                                           std::chrono::day(static_cast<unsigned>(number(day)))};
    return date.ok() && number(hour) < 24 && number(minute) < 60 && number(second) < 60;
}

}  // namespace

// "2024/01/02 03:04:05 [INFO] ready" gives the time, "INFO" and "ready". Without a closing bracket
// the tag stays in the message.
LogLineParts splitLogLine(std::string_view line) {
    LogLineParts parts;
    std::string_view rest = line;
    if (line.size() >= 19 && isLogTimestamp(line.substr(0, 19))) {
        parts.time = line.substr(0, 19);
        rest = base::trimSpace(line.substr(19));
    }
    if (rest.starts_with('[')) {
        if (const size_t close = rest.find(']', 1); close != std::string_view::npos) {
            parts.level = rest.substr(1, close - 1);
            parts.message = base::trimSpace(rest.substr(close + 1));
            return parts;
        }
    }
    parts.message = rest;
    return parts;
}

// Looks at the first character only, so "=1+2" becomes "'=1+2" and a plain "-5" becomes "'-5".
std::string csvSafe(std::string_view text) {
    if (!text.empty()) {
        switch (text.front()) {
            case '=':
            case '+':
            case '-':
            case '@':
            case '\t':
            case '\r':
                return "'" + std::string(text);
            default:
                break;
        }
    }
    return std::string(text);
}

}  // namespace tessaline::app
