#include "base/strings.hpp"

#include "base/utf8.hpp"

namespace tessaline::base {

std::string_view trimSpace(std::string_view s) {
    size_t start = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        auto d = utf8::decode(s, i);
        const bool space = utf8::isSpace(d.rune) && !(d.width == 1 && d.rune == utf8::kReplacement);
        if (!space) {
            if (start == s.size()) start = i;
            end = i + d.width;
        }
        i += d.width;
    }
    return start >= end ? std::string_view() : s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    if (sep.empty()) {
        parts.emplace_back(s);
        return parts;
    }
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string cleanAbsolutePath(std::string_view path, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(start, end - start);
        if (element == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!element.empty() && element != ".") {
            parts.push_back(element);
        }
        start = end + 1;
    }
    if (parts.empty()) return "/";
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace tessaline::base
