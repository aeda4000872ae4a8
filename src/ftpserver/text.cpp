#include "ftpserver/text.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace tessaline::ftpserver {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Plain decimal digits only, at most 18 of them so the value fits.
std::optional<int64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<int64_t> byteValue(std::string_view s) {
    const auto v = decimal(s);
    if (!v || *v > 255) return std::nullopt;
    return v;
}

ActiveTarget refusal(int code, std::string reply) {
    ActiveTarget t;
    t.code = code;
    t.reply = std::move(reply);
    return t;
}

const char* const kSyntaxError = "Syntax error in parameters";

struct tm localParts(base::TimePoint t) {
    const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct tm parts {};
    localtime_r(&secs, &parts);
    return parts;
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

CommandLine parseLine(std::string_view line) {
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return {std::string(line), ""};
    return {std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

std::string cleanPath(std::string_view path) { return base::cleanAbsolutePath(path, "/\\"); }

std::string buildPath(std::string_view curDir, std::string_view param) {
    if (param.empty() || param == "-a") return cleanPath(curDir);
    if (param.front() == '/') return cleanPath(param);
    return cleanPath(std::string(curDir) + "/" + std::string(param));
}

std::string stripListOptions(std::string_view param) {
    while (!param.empty() && param.front() == '-') {
        const size_t blank = param.find_first_of(" \t");
        if (blank == std::string_view::npos) return "";
        param.remove_prefix(blank);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    }
    return std::string(param);
}

std::string detailedLine(const ListEntry& entry, base::TimePoint now) {
    const FileInfo& info = entry.info;
    std::string mode(1, info.IsDir ? 'd' : '-');
    static constexpr char kLetters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) mode += (info.Mode & (0400u >> bit)) ? kLetters[bit] : '-';

    // Entries older than one calendar year show their year, newer ones the
    // time of day, as "ls -l" does.
    struct tm yearAgo = localParts(now);
    yearAgo.tm_year -= 1;
    yearAgo.tm_isdst = -1;
    const time_t cutoff = mktime(&yearAgo);
    const time_t modSecs =
        std::chrono::duration_cast<std::chrono::seconds>(info.ModTime.time_since_epoch()).count();
    const struct tm mod = localParts(info.ModTime);
    std::string date = base::format(" %s %2d ", kMonths[static_cast<size_t>(mod.tm_mon)], mod.tm_mday);
    if (modSecs < cutoff) {
        date += base::format(" %d ", mod.tm_year + 1900);
    } else {
        date += base::format("%02d:%02d ", mod.tm_hour, mod.tm_min);
    }
    // Sizes wider than the column widen it instead of being cut.
    return base::format("%s 1 %s %s %12d%s%s\r\n", mode, entry.owner, entry.group, info.Size, date, info.Name);
}

std::string modifyTime(base::TimePoint t) {
    const struct tm parts = localParts(t);
    return base::format("%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                        parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string machineEntry(const FileInfo& info) {
    return base::format("Type=%s;Modify=%s;Size=%d; %s", info.IsDir ? "dir" : "file", modifyTime(info.ModTime),
                        info.Size, info.Name);
}

RestOffset parseRestOffset(std::string_view param) {
    RestOffset out;
    std::string_view digits = param;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return out;
    for (char c : digits) {
        if (c < '0' || c > '9') return out;
    }
    // Accumulate as a negative number so the smallest value fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : digits) {
        const int d = c - '0';
        if (value < (kMin + d) / 10) {
            out.value = negative ? kMin : std::numeric_limits<int64_t>::max();
            return out;
        }
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == kMin) {
            out.value = std::numeric_limits<int64_t>::max();
            return out;
        }
        value = -value;
    }
    out.value = value;
    out.ok = true;
    return out;
}

ActiveTarget parsePORT(std::string_view param) {
    const auto pieces = base::split(param, ",");
    if (pieces.size() != 6) return refusal(501, kSyntaxError);
    int64_t numbers[6];
    for (size_t i = 0; i < 6; ++i) {
        const auto v = byteValue(base::trimSpace(pieces[i]));
        if (!v) return refusal(501, kSyntaxError);
        numbers[i] = *v;
    }
    ActiveTarget t;
    t.host = base::format("%d.%d.%d.%d", numbers[0], numbers[1], numbers[2], numbers[3]);
    t.port = static_cast<int>(numbers[4] * 256 + numbers[5]);
    return t;
}

ActiveTarget parseEPRT(std::string_view param) {
    if (param.size() <= 4) return refusal(501, kSyntaxError);
    const auto pieces = base::split(param, param.substr(0, 1));
    if (pieces.size() <= 4) return refusal(501, kSyntaxError);
    const auto family = decimal(pieces[1]);
    if (!family || (*family != 1 && *family != 2)) return refusal(522, "Network protocol not supported, use (1,2)");
    const auto port = decimal(pieces[3]);
    if (!port) return refusal(501, kSyntaxError);
    ActiveTarget t;
    t.host = pieces[2];
    // Out-of-range ports are refused by the target check.
    t.port = *port > 65536 ? 65536 : static_cast<int>(*port);
    return t;
}

ActiveTarget parseLPRT(std::string_view param) {
    const auto pieces = base::split(param, ",");
    if (pieces.size() < 9) return refusal(501, kSyntaxError);
    const auto family = decimal(pieces[0]);
    if (!family || *family != 4) return refusal(522, "Network protocol not supported, use 4");
    const auto length = decimal(pieces[1]);
    if (!length) return refusal(522, "Network protocol not supported, use 4");
    if (*length != 4) return refusal(522, "Network IP length not supported, use 4");
    const auto portLength = decimal(pieces[6]);
    const auto high = byteValue(pieces[7]);
    const auto low = byteValue(pieces[8]);
    if (!portLength || *portLength != 2 || !high || !low) return refusal(501, kSyntaxError);
    ActiveTarget t;
    t.host = pieces[2] + "." + pieces[3] + "." + pieces[4] + "." + pieces[5];
    t.port = static_cast<int>(*high * 256 + *low);
    return t;
}

int passivePort(std::string_view range) {
    if (range.empty()) return 0;
    const auto pieces = base::split(range, "-");
    if (pieces.size() == 1) {
        const auto port = decimal(base::trimSpace(range));
        return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 0;
    }
    if (pieces.size() != 2) {
        base::logf("empty port");
        return 0;
    }
    const auto first = decimal(base::trimSpace(pieces[0]));
    const auto last = decimal(base::trimSpace(pieces[1]));
    if (!first || !last || *first <= 0 || *last > 65535 || *first > *last) return 0;
    if (*first == *last) return static_cast<int>(*first);
    const uint64_t span = static_cast<uint64_t>(*last - *first + 1);
    return static_cast<int>(*first + static_cast<int64_t>(base::randomUint64() % span));
}

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace tessaline::ftpserver
