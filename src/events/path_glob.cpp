#include "events/path_glob.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "config/trigger_validate.hpp"

namespace tessaline::events {
namespace {

std::string withSlashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string_view withoutLeadingSlash(std::string_view s) {
    if (s.starts_with('/')) s.remove_prefix(1);
    return s;
}

// Takes the next character of a class at `i` of the pattern.
char32_t takeRune(std::string_view s, size_t& i) {
    const auto decoded = base::utf8::decode(s, i);
    i += decoded.width;
    return decoded.rune;
}

// Matches the class starting after "[" at `i` against `c`; leaves `i` after
// the closing "]". The pattern has been checked, so the class is complete.
bool matchClass(std::string_view pattern, size_t& i, char32_t c) {
    const bool negated = i < pattern.size() && pattern[i] == '^';
    if (negated) ++i;
    bool inClass = false;
    // A checked class is never empty and never holds "]".
    while (i < pattern.size() && pattern[i] != ']') {
        const char32_t lo = takeRune(pattern, i);
        char32_t hi = lo;
        if (i < pattern.size() && pattern[i] == '-') {
            ++i;
            hi = takeRune(pattern, i);
        }
        if (lo <= c && c <= hi) inClass = true;
    }
    ++i;  // the closing "]"
    return inClass != negated;
}

// Matches a piece of pattern without "*" at the start of `text`; the rest of
// the text on success.
std::optional<std::string_view> matchPiece(std::string_view piece, std::string_view text) {
    size_t i = 0;
    while (i < piece.size()) {
        if (text.empty()) return std::nullopt;
        if (piece[i] == '[') {
            ++i;
            size_t width = 0;
            const char32_t c = takeRune(text, width);
            if (!matchClass(piece, i, c)) return std::nullopt;
            text.remove_prefix(width);
        } else if (piece[i] == '?') {
            ++i;
            if (text.front() == '/') return std::nullopt;
            text.remove_prefix(base::utf8::decode(text).width);
        } else {
            if (piece[i] != text.front()) return std::nullopt;
            ++i;
            text.remove_prefix(1);
        }
    }
    return text;
}

// Splits off the next part of the pattern: whether stars lead it, and the
// piece up to the next star (a "*" inside a class is a plain character).
std::string_view nextPiece(std::string_view& pattern, bool& starred) {
    starred = false;
    while (pattern.starts_with('*')) {
        pattern.remove_prefix(1);
        starred = true;
    }
    size_t end = 0;
    bool inClass = false;
    for (; end < pattern.size(); ++end) {
        const char c = pattern[end];
        if (c == '[') inClass = true;
        else if (c == ']') inClass = false;
        else if (c == '*' && !inClass) break;
    }
    const std::string_view piece = pattern.substr(0, end);
    pattern.remove_prefix(end);
    return piece;
}

// Each piece takes its earliest place after the text its star may skip
// (never a "/"); the earliest place leaves the most text for what follows.
bool matchWhole(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        bool starred = false;
        const std::string_view piece = nextPiece(pattern, starred);
        const bool last = pattern.empty();
        if (starred && piece.empty()) return text.find('/') == std::string_view::npos;
        std::optional<std::string_view> rest = matchPiece(piece, text);
        if (rest && (!last || rest->empty())) {
            text = *rest;
            continue;
        }
        if (!starred) return false;
        bool placed = false;
        size_t skip = 0;
        while (skip < text.size() && text[skip] != '/') {
            skip += base::utf8::decode(text, skip).width;
            rest = matchPiece(piece, text.substr(skip));
            if (rest && (!last || rest->empty())) {
                text = *rest;
                placed = true;
                break;
            }
        }
        if (!placed) return false;
    }
    return text.empty();
}

}  // namespace

std::string pathBaseName(std::string_view path) {
    if (path.empty()) return ".";
    const std::string slashed = withSlashes(path);
    std::string_view p = slashed;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    const size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool matchPathGlob(std::string_view glob, std::string_view path) {
    const std::string pattern = withSlashes(glob);
    const std::string slashedPath = withSlashes(path);
    if (config::checkPathGlob(pattern)) return false;
    const std::string_view trimmedPattern = withoutLeadingSlash(pattern);
    if (matchWhole(trimmedPattern, withoutLeadingSlash(slashedPath))) return true;
    return matchWhole(trimmedPattern, pathBaseName(slashedPath));
}

}  // namespace tessaline::events
