#include "base/timetext.hpp"

#include <cstdio>
#include <ctime>

namespace tessaline::base {
namespace {

struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int64_t nanos;
    int offsetSeconds;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) ++y;
}

int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int localOffset(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

Civil toCivil(TimePoint t, bool utc) {
    const int64_t ns = t.time_since_epoch().count();
    int64_t secs = floorDiv(ns, 1'000'000'000);
    Civil c{};
    // The remainder itself: secs * 10^9 leaves 64 bits for the earliest times.
    c.nanos = ns % 1'000'000'000;
    if (c.nanos < 0) c.nanos += 1'000'000'000;
    c.offsetSeconds = utc ? 0 : localOffset(secs);
    secs += c.offsetSeconds;
    const int64_t days = floorDiv(secs, 86400);
    int64_t rem = secs - days * 86400;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    return c;
}

std::string rfc3339(TimePoint t, bool utc, bool withFraction) {
    const Civil c = toCivil(t, utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    std::string out = buf;
    if (withFraction && c.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (c.offsetSeconds == 0) {
        out += 'Z';
    } else {
        const int off = c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", c.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

// Writes v/10^prec with trailing zeros of the fraction removed; used by formatDuration.
std::string fractionText(uint64_t v, int prec) {
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
    std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string formatRFC3339Nano(TimePoint t, bool utc) { return rfc3339(t, utc, true); }
std::string formatRFC3339(TimePoint t, bool utc) { return rfc3339(t, utc, false); }

std::optional<TimePoint> parseRFC3339(std::string_view s) {
    auto num = [&](size_t pos, size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, sec))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 9; ++digits) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    // Nanoseconds in 64 bits reach from 1677 to 2262; text beyond that
    // names no time a TimePoint can hold. Before 1970 the seconds count one
    // higher and the fraction from below them, so that no step leaves 64
    // bits unless the result does.
    const bool borrow = secs < 0 && nanos > 0;
    int64_t total = 0;
    if (__builtin_mul_overflow(secs + borrow, int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, borrow ? nanos - 1'000'000'000 : nanos, &total))
        return std::nullopt;
    return TimePoint(Duration(total));
}

std::string formatLogTimestamp(TimePoint t) {
    const Civil c = toCivil(t, false);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

std::string formatDuration(Duration d) {
    const int64_t ns = d.count();
    if (ns == 0) return "0s";
    const bool negative = ns < 0;
    uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1'000'000'000) {
        // Below one second: the largest fitting unit, with a fraction.
        if (u < 1'000) out = std::to_string(u) + "ns";
        else if (u < 1'000'000) out = fractionText(u, 3) + "µs";
        else out = fractionText(u, 6) + "ms";
    } else {
        const uint64_t secNanos = u % 60'000'000'000ULL;
        out = fractionText(secNanos, 9) + "s";
        uint64_t minutes = u / 60'000'000'000ULL;
        if (minutes > 0) {
            const uint64_t hours = minutes / 60;
            minutes %= 60;
            out = std::to_string(minutes) + "m" + out;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return negative ? "-" + out : out;
}

Duration roundDuration(Duration d, Duration m) {
    const int64_t v = d.count(), step = m.count();
    if (step <= 0) return d;
    int64_t r = v % step;
    int64_t out;
    if (v < 0) {
        r = -r;
        if (r + r < step) return Duration(v + r);
        if (__builtin_add_overflow(v, r - step, &out)) return Duration(INT64_MIN);
        return Duration(out);
    }
    if (r + r < step) return Duration(v - r);
    if (__builtin_add_overflow(v, step - r, &out)) return Duration(INT64_MAX);
    return Duration(out);
}

int64_t unixMillis(TimePoint t) { return floorDiv(t.time_since_epoch().count(), 1'000'000); }

}  // namespace tessaline::base
