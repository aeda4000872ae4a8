// Time and duration text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::base {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

inline TimePoint now() { return std::chrono::time_point_cast<Duration>(Clock::now()); }

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare
// point) dropped: 2026-12-17T20:30:00.5Z. UTC is written "Z"; local time
// carries its offset (+07:00), or "Z" when the offset is zero.
std::string formatRFC3339Nano(TimePoint t, bool utc = true);
// The same without fraction.
std::string formatRFC3339(TimePoint t, bool utc = true);
// Parses RFC 3339 text with an optional fraction of up to nine digits.
// Times a TimePoint cannot hold (before 1677-09-21, after 2262-04-11) are
// refused like malformed text.
std::optional<TimePoint> parseRFC3339(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time, the log line prefix (without the space).
std::string formatLogTimestamp(TimePoint t);

// Duration text: 1h2m3.5s, 152ms, 1.5µs, 0s; leading zero units left out.
std::string formatDuration(Duration d);
// Rounds d to the nearest multiple of m, halfway values away from zero;
// m <= 0 returns d unchanged.
Duration roundDuration(Duration d, Duration m);

// Milliseconds since 1970-01-01 UTC.
int64_t unixMillis(TimePoint t);

}  // namespace tessaline::base
